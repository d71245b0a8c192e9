"""A small HTTP site on 127.0.0.1 for the tests, imported by name: it records every request and
answers each with the next scripted reply, or as an object store would once none is left; a port
where nobody listens; a JSON reply; functions run as another module's code."""
import gzip
import http.server
import json
import socket
import threading
import types


class SiteHandler(http.server.BaseHTTPRequestHandler):
    """Records the request in `site.requests`, then answers with the next of `site.replies`:
    (status, headers, body); a status alone, with no body; a function of the recorded request that
    gives a reply; or a fault: "drop" (hangs up), "short" (announces the whole body, sends half and
    hangs up), "wrong-length" (the body compressed, its length not the one announced) or
    "no-length" (no Content-Length, the end of the body shown by hanging up). Once none is left it
    answers as a store: the object whole, or the range asked for with 206; a PUT is kept as the
    object at its path. A reply whose headers say "Transfer-Encoding: chunked" is sent as one chunk,
    without a Content-Length; as (status, headers, body, fault) with "cut-chunk" (the chunk announced
    whole, sent 20 bytes short, then the connection closed) or "unchunked" (the body sent as it is,
    then the connection closed)."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body are two writes: the body must not wait for an ACK

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))
        parts = []
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            parts.append(self.rfile.read(size))
            self.rfile.readline()
            if size == 0:
                return b"".join(parts)

    def answer(self):
        site = self.server.site
        request = types.SimpleNamespace(method=self.command, path=self.path, headers=dict(self.headers),
                                        body=self.read_body())
        site.requests.append(request)
        reply = site.replies.pop(0) if site.replies else None
        if callable(reply):  # a reply made from the request, as an echoing server makes it
            reply = reply(request)
        if reply is None and self.command == "PUT":
            site.objects[self.path] = request.body
            reply = 200
        if isinstance(reply, int):
            reply = (reply, {}, b"")
        fault = None
        if isinstance(reply, tuple) and len(reply) == 4:
            status, headers, body, fault = reply
            headers = {**headers, "Transfer-Encoding": "chunked"}
        elif isinstance(reply, tuple):
            status, headers, body = reply
        else:  # the object as a store gives it, then the fault if one is named
            body, status, headers = site.objects.get(self.path, site.payload), 200, {}
            if self.headers.get("Range"):
                first, last = (int(n) for n in self.headers["Range"].split("=")[1].split("-"))
                headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(body))
                body, status = body[first:last + 1], 206
        if reply == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if reply == "wrong-length":
            body, headers = gzip.compress(body), {**headers, "Content-Encoding": "gzip"}
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        chunked = headers.get("Transfer-Encoding") == "chunked"
        if reply == "no-length":
            self.send_header("Connection", "close")
        elif not chunked:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if fault == "cut-chunk":
            body = (b"%x\r\n%s" % (len(body), body))[:-20]
        elif chunked and fault != "unchunked":
            body = (b"%x\r\n%s\r\n" % (len(body), body) if body else b"") + b"0\r\n\r\n"
        self.wfile.write(body[:len(body) // 2] if reply == "short" else body)
        if reply in ("short", "no-length") or fault:
            self.close_connection = True

    do_GET = do_PUT = do_POST = do_DELETE = answer


def start_site():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SiteHandler)
    server.daemon_threads = True
    server.site = types.SimpleNamespace(requests=[], replies=[], objects={}, payload=bytes(range(256)) * 4,
                                        url="http://127.0.0.1:%d/" % server.server_address[1])
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server


def closed_port():
    """A port on 127.0.0.1 where nobody listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def json_reply(status, body, **headers):
    """A JSON reply for a site: `body` encoded, or sent as it is when it is bytes already."""
    return status, {"Content-Type": "application/json", **headers}, (
        body if isinstance(body, bytes) else json.dumps(body).encode())


def in_module(function, name):
    """`function` with its frames running in the module called `name`: the error cleaning knows
    whose code a frame runs by the name of its module."""
    namespace = dict(function.__globals__, __name__=name)
    return types.FunctionType(function.__code__, namespace, function.__name__, function.__defaults__,
                              function.__closure__)


def as_library_code(function, package="urllib3"):
    """`function` with its frames counted as the HTTP library's. For faults that the library itself
    would raise."""
    return in_module(function, package + ".injected")
