"""Real servers on 127.0.0.1 for the server provider's tests: the development server (one per
session), nginx as the object store, and a small fault-injecting HTTP server."""
import http.server
import socket
import threading
import time
import types

import pytest
from server_support import API_KEY, register, start_devserver, stop_devserver

import zelto.providers.server
from devserver.launch import Nginx  # importable once server_support has put the repository on the path


@pytest.fixture(scope="session")
def devserver(tmp_path_factory):
    server = start_devserver(tmp_path_factory.mktemp("devserver") / "server.db")
    yield server
    stop_devserver(server)


@pytest.fixture
def server(devserver):
    """The process-wide session and client pointed at the development server; logged out after."""
    session, client = zelto.providers.server.session, zelto.providers.server.client
    session.initialize(API_KEY, devserver.url, "tests")
    client.initialize(devserver.url, 5.0)
    yield types.SimpleNamespace(url=devserver.url, session=session, client=client, devserver=devserver)
    session.logout()


@pytest.fixture
def registered(server):
    return register(server.client)


# ---------------------------------------------------------------------------------------------
# nginx: the object store
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def nginx(tmp_path_factory):
    try:
        store = Nginx(tmp_path_factory.mktemp("nginx"))
    except RuntimeError as error:
        pytest.fail(str(error))
    yield store
    store.stop()


# ---------------------------------------------------------------------------------------------
# A fault-injecting object store
# ---------------------------------------------------------------------------------------------

class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """A test server's handler that keeps every request it reads."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body are two writes: the body must not wait for an ACK

    def log_message(self, *args):
        pass

    def record_request(self, requests):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        requests.append(types.SimpleNamespace(method=self.command, path=self.path, headers=dict(self.headers),
                                              body=body))


class FaultHandler(RecordingHandler):
    def handle_one(self):
        store = self.server.store
        self.record_request(store.requests)
        fault = store.faults.pop(0) if store.faults else "ok"
        payload = store.payload
        if self.headers.get("Range"):
            first, last = self.headers["Range"].split("=")[1].split("-")
            payload = payload[int(first):int(last) + 1]
            content_range = {"Content-Range": "bytes %s-%s/%d" % (first, last, len(store.payload))}
        else:
            content_range = {}
        if isinstance(fault, int):
            self.send_response(fault)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif fault == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif fault == "short":  # announces the whole range, sends half and hangs up
            self.send_response(206 if self.headers.get("Range") else 200)
            for name, value in content_range.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload[:len(payload) // 2])
            self.close_connection = True
        elif fault == "wrong-length":  # the body is compressed: its length is not the one announced
            import gzip
            packed = gzip.compress(payload)
            self.send_response(206 if self.headers.get("Range") else 200)
            for name, value in content_range.items():
                self.send_header(name, value)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(packed)))
            self.end_headers()
            self.wfile.write(packed)
        elif fault == "no-length":
            self.send_response(206)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True
        else:
            self.send_response(206 if self.headers.get("Range") else 200)
            for name, value in content_range.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    do_GET = do_PUT = handle_one


@pytest.fixture
def fault_store():
    """An object store that answers each request with the next scripted fault ("ok" when none
    is left): a status code, "drop", "short", "wrong-length" or "no-length"."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FaultHandler)
    server.daemon_threads = True
    server.store = types.SimpleNamespace(requests=[], faults=[], payload=bytes(range(256)) * 4)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    server.store.url = "http://127.0.0.1:%d/object" % server.server_address[1]
    yield server.store
    server.shutdown()
    server.server_close()


@pytest.fixture
def no_waits(monkeypatch):
    """Patches the retry waits out; returns the list of waits asked for, in seconds."""
    import retrying

    waits = []
    monkeypatch.setattr(retrying, "time", types.SimpleNamespace(time=time.time, sleep=waits.append))
    return waits


# ---------------------------------------------------------------------------------------------
# A scripted HTTP server: redirects, and replies to ranged reads that a store should not give
# ---------------------------------------------------------------------------------------------

class ScriptedHandler(RecordingHandler):
    def answer(self):
        site = self.server.site
        self.record_request(site.requests)
        reply = site.replies.pop(0) if site.replies else None
        if callable(reply):  # a reply made from the request, as an echoing server makes it
            reply = reply(site.requests[-1])
        if reply is None:  # the object as a store gives it: whole, or the range asked for
            payload, headers, status = site.payload, {}, 200
            if self.headers.get("Range"):
                first, last = (int(n) for n in self.headers["Range"].split("=")[1].split("-"))
                payload, status = payload[first:last + 1], 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(site.payload))
            reply = (status, headers, payload)
        status, headers, payload = reply
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_PUT = do_POST = do_DELETE = answer


def start_site():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ScriptedHandler)
    server.daemon_threads = True
    server.site = types.SimpleNamespace(requests=[], replies=[], payload=bytes(range(256)) * 4,
                                        url="http://127.0.0.1:%d/" % server.server_address[1])
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server


@pytest.fixture
def sites():
    """Two scripted HTTP servers on 127.0.0.1: each answers a request with the next reply of its
    `replies` list, (status, headers, body) or a function of the recorded request that gives one,
    or as an object store would once none is left, and records every request in `requests`."""
    servers = [start_site(), start_site()]
    yield [server.site for server in servers]
    for server in servers:
        server.shutdown()
        server.server_close()
