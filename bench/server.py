"""Three tables. First, whole requests against the development server running in its own process
on loopback: an unsigned "time" and a signed "events" request through the server client, in
milliseconds (target: about a millisecond plus the signature check; a reply held back by Nagle's
algorithm costs some 40 ms), and the same "time" request written on a bare socket: the server's own
share.

Second, the server session's own cost per request, against the same logic in plain Python, with
logging not configured and with DEBUG on (a handler writing to the null device): the HTTP library's
send is replaced by a canned reply, so what is timed is headers, request id, credential (one ECDSA
P-384 signature when signed), the masked DEBUG lines when DEBUG is on, and the reply decoded once
for its caller. The plain reference is the same logic: DEBUG lines only when its logger is enabled
for DEBUG (otherwise the bodies are checked for cycles and depth as those lines would check them),
no redirect followed, the reply read within its bound, a 200 reply decoded once and given to the
caller by its json().

Third, memory: the peak of the server client's GET of a 24 MiB reply of 8 M empty JSON objects
from a local HTTP server, logging not configured, with the caller decoding the reply through its
json(), against the peak of the HTTP library's own JSON decoder (simplejson when installed, as the
library itself chooses) loading the same bytes (target: at most 1.2 times). Each is measured in a
fresh process that first imports everything, builds the body, serves it from a thread on
127.0.0.1 and warms the path up on a small reply; the kernel's high-water mark of the resident set
is then reset (/proc/self/clear_refs), and the figure is the high-water mark after the call
(VmHWM) minus the resident set just before it (VmRSS). Where the mark cannot be reset, it is
ru_maxrss after the call minus the resident set before it, and the table says so."""
import base64
import contextlib
import datetime
import functools
import gc
import http.server
import json
import logging
import os
import pathlib
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import arrow
import requests

import zelto.crypto
from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from zelto.crypto.wallet import Wallet
from zelto.providers.server.session import ZeltoSession

SECRET = ("signature", "credential", "token", "key", "password", "passphrase", "verification", "secret", "wallet",
          "reminder")

LOG = logging.getLogger("bench.plain")


def secret(name):
    return isinstance(name, str) and any(word in name.lower() for word in SECRET)


def masked(value):
    if isinstance(value, dict):
        return {k: "********" if secret(k) else masked(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(masked(v) for v in value) if isinstance(value, tuple) else [masked(v) for v in value]
    return value


MAX_DEPTH = 1000


def checked(value, path):
    """Refuses a body that holds itself or nests too deep, as the JSON encoder would fail on it."""
    if isinstance(value, (dict, list, tuple)):
        if any(value is seen for seen in path):
            raise ValueError("Circular reference detected")
        if len(path) >= MAX_DEPTH:
            raise RecursionError("maximum recursion depth exceeded")
        path.append(value)
        for item in value.values() if isinstance(value, dict) else value:
            checked(item, path)
        path.pop()


def kept_json(body, content, **kwargs):
    return requests.models.complexjson.loads(content, **kwargs) if kwargs else body


class PlainSession(requests.Session):
    """The reference: the session's request and credential written in Python. Its DEBUG lines are
    built only when its logger is enabled for DEBUG, and otherwise the bodies it sends are checked
    as those lines would check them; no redirect is followed; a reply is read within its bound;
    a 200 reply is decoded once, here (a reply that is not JSON fails in the request), and its
    json() gives that body to the caller."""

    def request(self, method, url, **kwargs):
        auth = kwargs.pop("auth", True)
        req_id = str(uuid.uuid4())
        headers = {"X-Zelto-Api-Key": self.api_key, "X-Request-Id": req_id}
        if self.app_name:
            headers["X-Zelto-App-Name"] = self.app_name
        if auth:
            kwargs["auth"] = self._get_auth(req_id)
        debug = LOG.isEnabledFor(logging.DEBUG)
        if debug:
            shown = dict(headers, **{"X-Zelto-Api-Key": "********"})
            LOG.debug("%s", "{} {} {} {} {} {}".format(
                method.upper(), url, shown, masked(kwargs.get("params")), masked(kwargs.get("json")),
                masked(kwargs.get("data"))))
        else:
            checked(kwargs.get("params"), [])
            checked(kwargs.get("json"), [])
        if "headers" in kwargs:
            raise TypeError("request() got multiple values for keyword argument 'headers'")
        streamed = kwargs.get("stream")
        kwargs.update(headers=headers, allow_redirects=False, stream=True)
        response = requests.Session.request(self, method, url, **kwargs)
        if not streamed:
            if response._content is False:
                chunks, total = [], 0
                for chunk in response.iter_content(10 * 1024):
                    total += len(chunk)
                    if total > 64 << 20:
                        raise ValueError("reply too large")
                    chunks.append(chunk)
                response._content, response._content_consumed = b"".join(chunks), True
            if response.status_code == 200:
                body = response.json()
                response.json = functools.partial(kept_json, body, response.content)
                if debug:
                    LOG.debug("%s", "{} {}".format(response, masked(body)))
                return response
        if debug:
            LOG.debug("%s", response)
        return response

    def _get_auth(self, req_id):
        now = base64.b64encode((arrow.utcnow() - self.time_offset).isoformat().encode("utf-8"))
        username = self.token.encode("utf-8") + b"," + now
        signature = self.key.private.sign(username + req_id.encode("utf-8"), zelto.crypto.ecdsa.ECDSA)
        return username, base64.b64encode(signature)


def canned(self, method, url, **kwargs):
    response = requests.Response()
    response.status_code = 200
    response._content = b'{"events": [], "hasMore": false, "token": "t"}'
    return response


def ready(session):
    wallet = Wallet(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=uuid.uuid4())
    ring = KeyRing(wallet=wallet)
    session.api_key, session.app_name, session.token = "api-key", "bench", "token-text"
    session.user = type("U", (), {"id": wallet.user_id, "keys": ring})()
    session.key, session.time_offset = ring[KeyType.AUTH][0], datetime.timedelta(0)
    session.expires_at = arrow.utcnow().shift(hours=1)
    return session


class DebugOn:
    """The plain reference's logger and the session's at DEBUG, each writing to the null device."""

    NAMES = ("bench.plain", "zelto.providers.server.session")

    def __enter__(self):
        self.sink = open(os.devnull, "w")
        self.handler = logging.StreamHandler(self.sink)
        self.saved = []
        for name in self.NAMES:
            logger = logging.getLogger(name)
            self.saved.append((logger, logger.level, logger.propagate))
            logger.setLevel(logging.DEBUG)
            logger.propagate = False
            logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        for logger, level, propagate in self.saved:
            logger.removeHandler(self.handler)
            logger.setLevel(level)
            logger.propagate = propagate
        self.handler.close()
        self.sink.close()


def session_table():
    ours, plain = ready(ZeltoSession()), ready(PlainSession())
    params = {"type": "keysFile", "start": 0}

    # What a caller does with a 200 reply: reads its decoded body.
    def plain_call(kwargs):
        return plain.request("GET", "http://127.0.0.1/events", params=params, **kwargs).json()

    def our_call(kwargs):
        return ours.request("GET", "http://127.0.0.1/events", params=params, **kwargs).json()

    rows = []
    for logging_label, context in (("not configured", None), ("DEBUG on", DebugOn)):
        for label, kwargs in (("unsigned", {"auth": False}), ("signed", {})):
            times = [[], []]
            with context() if context else contextlib.nullcontext():
                for _ in range(400):
                    for call, ts in ((plain_call, times[0]), (our_call, times[1])):
                        start = time.perf_counter()
                        call(kwargs)
                        ts.append(time.perf_counter() - start)
            base, mine = (statistics.median(t) for t in times)
            rows.append((logging_label, label, base * 1e6, mine * 1e6, mine / base))
    print("%-16s %-10s %12s %12s %8s" % ("logging", "request", "python (us)", "zelto (us)", "ratio"))
    for row in rows:
        print("%-16s %-10s %12.1f %12.1f %8.2f" % row)


LOOPBACK_REQUESTS = 200
LOOPBACK_SECONDS = 30.0  # each row stops early past this much time


def bare_time(connection, api_key):
    """One "time" request on a kept-alive connection, read up to the end of its JSON body."""
    connection.sendall(("GET /time HTTP/1.1\r\nHost: bench\r\nX-Zelto-Api-Key: %s\r\nX-Request-Id: %s\r\n\r\n"
                        % (api_key, uuid.uuid4())).encode())
    reply = b""
    while not reply.endswith(b"}"):
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        reply += chunk


def loopback_table():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    from devserver.launch import DevServerProcess
    import zelto.providers.server as server

    with tempfile.TemporaryDirectory() as tmp:
        dev = DevServerProcess(pathlib.Path(tmp) / "server.db")
        try:
            server.session.initialize(dev.api_key, dev.url, "bench")
            server.client.initialize(dev.url, 10.0)
            signing, derivation = AuthKey(), DerivationKey()
            pems = {name: key.public.public_bytes(Encoding.PEM, PublicFormat.SubjectPublicKeyInfo).decode()
                    for name, key in (("signingKey", signing), ("derivationKey", derivation))}
            user_id = uuid.UUID(server.client.post("users", json=pems, auth=False).json()["userId"])
            wallet = Wallet(signing_key=signing, derivation_key=derivation, user_id=user_id)
            user = type("U", (), {"id": user_id, "keys": KeyRing(wallet=wallet)})()
            server.session.authenticate(server.client, user)
            host, port = dev.url[len("http://"):].rstrip("/").split(":")
            bare = socket.create_connection((host, int(port)), timeout=10)
            calls = (("time (unsigned)", lambda: server.client.get("time", auth=False)),
                     ("events (signed)", lambda: server.client.get("events", params={"type": "keysFile"})),
                     ("time (socket)", lambda: bare_time(bare, dev.api_key)))
            rows = []
            for label, call in calls:
                call()  # the connection is opened outside the timing
                times, deadline = [], time.monotonic() + LOOPBACK_SECONDS
                while len(times) < LOOPBACK_REQUESTS and time.monotonic() < deadline:
                    start = time.perf_counter()
                    call()
                    times.append(time.perf_counter() - start)
                rows.append((label, len(times), statistics.median(times) * 1e3, min(times) * 1e3))
            bare.close()
        finally:
            server.session.logout()
            dev.stop()
    print("%-16s %8s %12s %10s" % ("loopback", "requests", "median (ms)", "min (ms)"))
    for row in rows:
        print("%-16s %8d %12.2f %10.2f" % row)


BIG_OBJECTS = 8 * 1024 * 1024  # "[{},{},...]": 3 bytes each, 24 MiB in all
MEMORY_TARGET = 1.2


def big_body():
    return b"[" + b"{}," * (BIG_OBJECTS - 1) + b"{}]"


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/self/status" % field)


def reset_peak():
    """Resets the kernel's high-water mark of this process's resident set; False where it cannot."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def serve(body):
    """Serves `body` at /big and a small reply of the same shape elsewhere, from a thread on
    127.0.0.1; returns the server's URL."""
    small = b"[{},{}]"

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            reply = body if self.path == "/big" else small
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d" % httpd.server_address[1]


def probe(kind):
    """One side of the memory table, in this fresh process: prints its figures as JSON."""
    import zelto.providers.server as server

    decoder = requests.compat.json
    body = big_body()
    if kind == "client":
        url = serve(body)
        server.session.initialize("bench-api-key", url, "bench")
        server.client.initialize(url, 120.0)
        server.client.get("small", auth=False).json()  # the connection and lazy imports, outside

        def run():
            return server.client.get("big", auth=False).json()
    else:
        decoder.loads(b"[{},{}]")

        def run():
            return decoder.loads(body)

    gc.collect()
    reset = reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    decoded = run()
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if len(decoded) != BIG_OBJECTS:
        raise RuntimeError("decoded %d objects, not %d" % (len(decoded), BIG_OBJECTS))
    print(json.dumps({"kib": peak - before, "seconds": seconds, "reset": reset,
                      "decoder": "%s %s" % (decoder.__name__, getattr(decoder, "__version__", ""))}))


def measured(kind):
    done = subprocess.run([sys.executable, __file__, "--probe", kind], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError("the %s probe failed:\n%s" % (kind, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


def memory_table():
    loads, client = measured("loads"), measured("client")
    peak = ("VmHWM after the call, the mark reset before it" if loads["reset"] and client["reset"]
            else "ru_maxrss after the call, the mark not reset")
    print("memory: GET of %.0f MiB, %d M empty objects, logging not configured" % ((3 * BIG_OBJECTS + 1) / 2 ** 20,
                                                                                 BIG_OBJECTS // 2 ** 20))
    print("(peak: %s, less VmRSS before it)" % peak)
    print("%-34s %12s %10s" % ("", "peak (MiB)", "time (s)"))
    print("%-34s %12.1f %10.2f" % ("%s.loads on the bytes" % loads["decoder"].split()[0], loads["kib"] / 1024,
                                   loads["seconds"]))
    print("%-34s %12.1f %10.2f" % ("client.get(...).json()", client["kib"] / 1024, client["seconds"]))
    print("ratio %.2f (target <= %.1f); decoder %s" % (client["kib"] / loads["kib"], MEMORY_TARGET, loads["decoder"]))


def main():
    loopback_table()
    print()
    send = requests.Session.request
    requests.Session.request = canned
    try:
        session_table()
    finally:
        requests.Session.request = send
    print()
    memory_table()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--probe"]:
        probe(sys.argv[2])
    else:
        main()
