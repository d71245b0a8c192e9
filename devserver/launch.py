"""Starting the development server and an nginx object store on loopback ports, for tests and the
example. Both run as child processes and are stopped by `stop()`, also when the caller fails."""
import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]

NGINX_CONF = """
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {tmp}/data;
        client_max_body_size 64m;
        location / {{
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the server exited with status %s" % process.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the server did not listen on port %d" % port)


def _stop(process, timeout=10):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdout, process.stderr):
        if stream is not None:
            stream.close()


class Nginx:
    """nginx serving `tmp`/data on a free loopback port, with PUT enabled; no root needed."""

    def __init__(self, tmp):
        binary = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/usr/local/sbin")
        if binary is None:
            raise RuntimeError("nginx is not installed (make system installs it)")
        tmp = pathlib.Path(tmp)
        self.root = tmp / "data"
        self.root.mkdir(parents=True, exist_ok=True)
        port = free_port()
        conf = tmp / "nginx.conf"
        conf.write_text(NGINX_CONF.format(tmp=tmp, port=port))
        self.process = subprocess.Popen(
            [binary, "-p", str(tmp), "-e", str(tmp / "error.log"), "-c", str(conf),
             "-g", "daemon off; master_process off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for_port(port, self.process)
        except RuntimeError:
            self.process.kill()
            raise RuntimeError(self.process.communicate()[1].decode(errors="replace"))
        self.url = "http://127.0.0.1:%d/" % port

    def stop(self):
        _stop(self.process)


class DevServerProcess:
    """`python -m devserver` in a child process on a free loopback port, state in `db`."""

    def __init__(self, db, api_key=None, token_ttl=None):
        self.api_key = api_key or secrets.token_hex(16)
        command = [sys.executable, "-m", "devserver", "--port", "0", "--db", str(db), "--api-key", self.api_key]
        if token_ttl is not None:
            command += ["--token-ttl", str(token_ttl)]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(REPO), os.environ.get("PYTHONPATH")])))
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.process.stdout.readline().strip()
        if not line.startswith("http://"):
            raise RuntimeError("the development server did not start: %s" % self._output_after_stop(line))
        self.url = line

    def _output_after_stop(self, first_line):
        """Everything the process wrote, once it has ended: the reason it did not start."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            out, err = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return "\n".join(part.strip() for part in (first_line, out, err) if part and part.strip())

    def stop(self):
        _stop(self.process)
