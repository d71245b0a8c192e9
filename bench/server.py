"""Six tables. First, whole requests against the development server running in its own process
on loopback: an unsigned "time" and a signed "events" request through the server client, in
milliseconds (target: about a millisecond plus the signature check; a reply held back by Nagle's
algorithm costs some 40 ms), and the same "time" request written on a bare socket: the server's own
share.

Second, the server session's own cost per request, against the same logic in plain Python (target:
a ratio of 1 or less), with logging not configured and with DEBUG on (a handler writing to the null
device). The HTTP library's Session.request is replaced by a canned 200 reply, made fresh for each
request as the library hands over a reply asked for as a stream: nothing read yet, its small JSON
body waiting in an in-memory raw stream. What is timed, from the call until the caller holds the
decoded body: headers, request id, credential (one ECDSA P-384 signature when signed), the masked
DEBUG lines when DEBUG is on, the canned reply's making, its body read from the stream within its
bound (10 KiB chunks, 64 MiB at most), decoded once, and the caller's json() giving that body. The
plain reference is the same logic: DEBUG lines only when its logger is enabled for DEBUG (otherwise
the bodies are checked for cycles and depth as those lines would check them), no redirect followed,
the reply read within its bound while the call is registered for the HTTP library's records, a 200
reply decoded once and given to the caller by its first json() (later calls decode again),
and the reply's DEBUG line masked by the call's exact secrets in their forms, URL passwords and
secret members.

Third, memory, in two rows: the peak of client.get(...).json(), the server client's unsigned GET
of a reply of some 24 MiB from a local HTTP server with the caller reading the decoded body,
logging not configured, against the peak of the HTTP library's own JSON decoder (simplejson when
installed, as the library itself chooses) loading the same bytes (target: at most 1.2 times); the
time of each call is shown beside. One reply is a list of 8 M empty JSON objects, whose decoded
objects dwarf the body; the other a list of 6 K strings of 4 KiB, which decode to about the body's
size, so that every copy of the body made on the way shows. Each figure is measured in a fresh
process that first imports everything and builds the body; the client's side serves it from a
thread on 127.0.0.1 and warms its path up on a small reply of the same shape, the decoder's side
loads that small reply. The kernel's high-water mark of the resident set is then reset
(/proc/self/clear_refs), and the figure is the high-water mark after the call (VmHWM) minus the
resident set just before it (VmRSS). Where the mark cannot be reset, it is ru_maxrss after the call
minus the resident set before it, and the table says so.

Fourth, a reply that holds many secrets: the server client's unsigned GET of a reply whose body is
{"keys": [N texts of 16 characters]}, every text a secret of the call that each text of the call is
cleaned of, from a local HTTP server. A 400 with logging not configured (the call raises
ServerError) and a 200 at DEBUG (the reply's DEBUG line is masked), each at N and 8 N; the best of
three calls (target: the time at 8 N at most 10 times the time at N, as for work linear in the
reply). The same for an events page of N / 8 and N key blobs of 4000 characters.

Fifth, the cleaning at any reply size: a GET of a reply whose secret members are as large as the
session reads (16 MiB and just under 64 MiB): one Base64 token, an events page of key blobs of 4000
characters, a token of escaped backslashes, a token of \\u escapes; each refused (500), as a 200
that is no JSON, and as a 200 at DEBUG, against the same reply as a plain 200 not logged, each call
in a fresh process with its address space limited (target: within 5 times the plain call's time and
3 times its peak memory growth).

Sixth, a POST of a 4 MiB wallet with the HTTP library's records at DEBUG against not logged, best
of three (target: within 1.5 times)."""
import base64
import contextlib
import contextvars
import datetime
import functools
import gc
import http.server
import io
import json
import logging
import os
import pathlib
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid
import weakref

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


def forms(value):
    """A secret as a text may show it: as it is, percent-coded, as a repr and as JSON writes it."""
    if isinstance(value, bytes):
        value = value.decode("utf-8", "surrogateescape")
    if len(value) < 4:
        return set()
    quoted = json.dumps(value)[1:-1]
    return {value, urllib.parse.quote(value, safe=""), urllib.parse.unquote(value), urllib.parse.unquote_plus(value),
            repr(value)[1:-1], quoted, quoted.replace("/", "\\/"), json.dumps(value, ensure_ascii=False)[1:-1]}


def call_secrets(session, auth):
    """The exact secrets of a call: the API key, the token, the signed credential's parts and its
    Basic text."""
    found = forms(session.api_key) | forms(session.token or "")
    if auth:
        user, password = auth
        for value in (user, password, *user.split(b","), base64.b64encode(user + b":" + password)):
            found |= forms(value)
    return sorted(found, key=len, reverse=True)


URL_PASSWORD = re.compile(r"(?<=://)([^/\s:@]*):([^/\s]*)@")
SECRET_MEMBER = re.compile(r"""(["'][^"':]*(?:%s)[^"':]*["']\s*:\s*)(["'])[^"']*\2""" % "|".join(SECRET), re.I)


def masked_line(line, secrets):
    """A reply's line without the call's secrets: exact values, URL passwords, secret members."""
    for secret_form in secrets:
        line = line.replace(secret_form, "********")
    line = URL_PASSWORD.sub(lambda m: m.group(1) + ":********@", line)
    return SECRET_MEMBER.sub(lambda m: m.group(1) + m.group(2) + "********" + m.group(2), line)


def kept_json(reference, content, encoding, first, *args, **kwargs):
    """A 200 reply's json(): the body decoded for the request on the first call without arguments,
    the library's json() of the reply (or of a stand-in once the reply is gone) otherwise."""
    reply = reference()
    if not args and not kwargs and first and (
            reply is None or reply._content is content and reply.encoding is encoding):
        return first.pop()
    if reply is None:
        reply = requests.Response()
        reply.status_code, reply._content, reply._content_consumed, reply.encoding = 200, content, True, encoding
    return type(reply).json(reply, *args, **kwargs)


# The running calls whose secrets the HTTP library's records lose, as the session registers them.
RUNNING = contextvars.ContextVar("bench_running_calls", default=())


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
        token = RUNNING.set(RUNNING.get() + ([url, None, (self.api_key, self.token, headers, kwargs.get("auth"),
                                                          kwargs.get("params"), kwargs.get("json"))],))
        try:
            response = requests.Session.request(self, method, url, **kwargs)
            if not streamed and response._content is False:
                chunks, total = [], 0
                for chunk in response.iter_content(10 * 1024):
                    total += len(chunk)
                    if total > 64 << 20:
                        raise ValueError("reply too large")
                    chunks.append(chunk)
                response._content, response._content_consumed = b"".join(chunks), True
        finally:
            RUNNING.reset(token)
        if not streamed:
            if response.status_code == 200:
                body = response.json()
                response.json = functools.partial(kept_json, weakref.ref(response), response._content,
                                                  response.encoding, [body])
                if debug:
                    line = "{} {}".format(response, masked(body))
                    LOG.debug("%s", masked_line(line, call_secrets(self, kwargs.get("auth"))))
                return response
        if debug:
            LOG.debug(str(response))
        return response

    def _get_auth(self, req_id):
        now = base64.b64encode((arrow.utcnow() - self.time_offset).isoformat().encode("utf-8"))
        username = self.token.encode("utf-8") + b"," + now
        signature = self.key.private.sign(username + req_id.encode("utf-8"), zelto.crypto.ecdsa.ECDSA)
        return username, base64.b64encode(signature)


CANNED_BODY = b'{"events": [], "hasMore": false, "token": "t"}'


def canned(self, method, url, **kwargs):
    """A 200 reply as the HTTP library hands over a streamed one: nothing read yet, its body waiting
    in a fresh raw stream, so the caller's bounded read runs on it."""
    response = requests.Response()
    response.status_code = 200
    response.raw = io.BytesIO(CANNED_BODY)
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

    # Each side reads the canned body itself, through the stream, before the timing starts.
    for session in (plain, ours):
        reply = session.request("GET", "http://127.0.0.1/events", params=params, auth=False)
        if reply.raw.tell() != len(CANNED_BODY) or reply.content != CANNED_BODY:
            raise RuntimeError("%s did not read the canned reply's stream" % type(session).__name__)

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
    print("(target: ratio <= 1)")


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


MEMORY_TARGET = 1.2
LONG_TEXT = 4096


def long_text(i):
    """A 4 KiB string of ASCII digits and letters, a different one for each i."""
    return (b"%08d" % i + bytes(range(ord("a"), ord("z") + 1)) * (LONG_TEXT // 26 + 1))[:LONG_TEXT]


# The replies of the memory table, each a JSON list of some 24 MiB: (label, items, body of n items).
# Empty objects ("{}," is 3 bytes) decode to far more than the body; 4 KiB strings decode to about
# its size, so there the copies of the body made on the way show.
SHAPES = {
    "objects": ("8 M empty objects", 8 * 1024 * 1024, lambda n: b"[" + b"{}," * (n - 1) + b"{}]"),
    "strings": ("6 K strings of 4 KiB", 6 * 1024,
                lambda n: b"[" + b",".join(b'"%s"' % long_text(i) for i in range(n)) + b"]"),
}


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


def serve(reply_for):
    """Serves what `reply_for(path)` gives, a (status, body) of JSON, from a thread on 127.0.0.1;
    returns the server's URL."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body are written apart

        def do_GET(self):
            status, reply = reply_for(self.path)
            self.send_response(status)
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


def probe(kind, shape):
    """One side of one row of the memory table, in this fresh process: prints its figures as JSON."""
    import zelto.providers.server as server

    decoder = requests.compat.json
    _, count, build = SHAPES[shape]
    body, small = build(count), build(2)
    if kind == "client":
        url = serve(lambda path: (200, body if path == "/big" else small))
        server.session.initialize("bench-api-key", url, "bench")
        server.client.initialize(url, 120.0)
        server.client.get("small", auth=False).json()  # the connection and lazy imports, outside

        def run():
            return server.client.get("big", auth=False).json()
    else:
        decoder.loads(small)

        def run():
            return decoder.loads(body)

    gc.collect()
    reset = reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    decoded = run()
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if len(decoded) != count:
        raise RuntimeError("decoded %d items, not %d" % (len(decoded), count))
    print(json.dumps({"kib": peak - before, "seconds": seconds, "reset": reset, "body": len(body),
                      "decoder": "%s %s" % (decoder.__name__, getattr(decoder, "__version__", ""))}))


def measured(kind, shape):
    done = subprocess.run([sys.executable, __file__, "--probe", kind, shape], capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        raise RuntimeError("the %s probe of %s failed:\n%s" % (kind, shape, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


def memory_table():
    rows = [(shape, measured("loads", shape), measured("client", shape)) for shape in SHAPES]
    reset = all(loads["reset"] and client["reset"] for _, loads, client in rows)
    peak = "VmHWM after the call, the mark reset before it" if reset else "ru_maxrss after the call, the mark not reset"
    decoder = rows[0][1]["decoder"]
    print("memory: a GET of each reply, logging not configured; decoder %s" % decoder)
    print("(peak: %s, less VmRSS before it; target: ratio <= %.1f)" % (peak, MEMORY_TARGET))
    print("%-26s %10s %14s %14s %10s %10s %7s" % ("reply", "body (MiB)", "loads (MiB)", "client (MiB)", "loads (s)",
                                                  "client (s)", "ratio"))
    for shape, loads, client in rows:
        print("%-26s %10.1f %14.1f %14.1f %10.2f %10.2f %7.2f" % (
            SHAPES[shape][0], loads["body"] / 2 ** 20, loads["kib"] / 1024, client["kib"] / 1024, loads["seconds"],
            client["seconds"], client["kib"] / loads["kib"]))
    print("(loads: %s.loads on the bytes; client: client.get(...).json())" % decoder.split()[0])


SECRETS_N = 2000
SECRETS_TARGET = 10


def secrets_table():
    import zelto.providers.server as server
    from zelto.providers.server.client import ServerError

    sizes = (SECRETS_N, 8 * SECRETS_N)
    replies = [(status, json.dumps({"keys": ["k%015d" % i for i in range(n)], "error": "refused"}).encode())
               for status in (400, 200) for n in sizes]
    # Events pages of N / 8 and N key blobs of 4000 characters (some 1 and 8 MiB).
    replies += [(status, events_page(n // 8 * 4040)) for status in (400, 200) for n in sizes]
    url = serve(lambda path: replies[int(path.strip("/"))])
    server.session.initialize("bench-api-key", url, "bench")
    server.client.initialize(url, 120.0)

    def call(index):
        try:
            server.client.get(str(index), auth=False)
        except ServerError:
            pass

    call(0)  # the connection and lazy imports, outside the timing
    rows = []
    for row, (label, context) in enumerate((("400, logging not configured", None), ("200, DEBUG on", DebugOn),
                                            ("events, 400, not configured", None), ("events, 200, DEBUG on", DebugOn))):
        seconds = []
        with context() if context else contextlib.nullcontext():
            for column in range(len(sizes)):
                times = []
                for _ in range(3):
                    start = time.perf_counter()
                    call(row * len(sizes) + column)
                    times.append(time.perf_counter() - start)
                seconds.append(min(times))
        rows.append((label, len(replies[row * len(sizes)][1]) / 1024, seconds[0], len(replies[row * len(sizes) + 1][1])
                     / 1024, seconds[1], seconds[1] / seconds[0]))
    print("secrets: a reply of N texts of 16 characters under a secret member, N = %d and 8 N; an events page of"
          % SECRETS_N)
    print("N / 8 and N key blobs of 4000 characters")
    print("%-30s %10s %10s %10s %10s %7s" % ("reply", "N (KiB)", "N (s)", "8 N (KiB)", "8 N (s)", "ratio"))
    for row in rows:
        print("%-30s %10.0f %10.4f %10.0f %10.4f %7.1f" % row)
    print("(target: ratio <= %d)" % SECRETS_TARGET)


# The cleaning table: replies of a server that carry secrets of every shape, as large as the
# session reads one, each path a failing or logged call takes through the cleaning.
MIB = 2 ** 20
CLEANING_SIZES = (16 * MIB, 64 * MIB - 4096)  # the second just under the session's bound
CLEANING_TIME_TARGET, CLEANING_MEMORY_TARGET = 5, 3
CLEANING_LIMIT = 12 * 2 ** 30  # address space of each probe: a blow-up fails, not the machine


def b64_text(size, seed=0):
    return base64.b64encode(bytes((seed * 7 + i * 31) % 251 for i in range(size * 3 // 4 + 3)))[:size]


def events_page(size, value=4000):
    count = max(1, size // (value + 40))
    blob = b64_text(value)
    return json.dumps({"events": [{"id": i, "key_blob": "%08d%s" % (i, blob[8:].decode())}
                                  for i in range(count)]}).encode()


CLEANING_SHAPES = {
    "token": ("one Base64 token", lambda size: b'{"token": "' + b64_text(size - 13) + b'"}'),
    "events": ("events page, key_blob of 4000", events_page),
    "backslashes": ("token of escaped backslashes", lambda size: b'{"token": "' + b"\\\\" * ((size - 13) // 2) + b'"}'),
    "escapes": ("token of \\u escapes", lambda size: b'{"token": "' + "".join(
        "\\u%04x" % b for b in range(256)).encode() * ((size - 13) // 1536) + b'"}'),
}
# How each path takes the reply: (label, status, body made no JSON, DEBUG on).
CLEANING_PATHS = {
    "plain": ("200, not logged", 200, False, False),
    "refused": ("500, refused", 500, False, False),
    "no-json": ("200, no JSON", 200, True, False),
    "debug": ("200 at DEBUG", 200, False, True),
}


def cleaning_probe(shape, size, path):
    """One cell of the cleaning table, in this fresh process: prints its figures as JSON."""
    import zelto.providers.server as server

    resource.setrlimit(resource.RLIMIT_AS, (CLEANING_LIMIT, CLEANING_LIMIT))
    _, status, broken, debug = CLEANING_PATHS[path]
    build = CLEANING_SHAPES[shape][1]
    body, small = build(int(size)), build(4096)
    if broken:
        body, small = body + b"x", small + b"x"
    url = serve(lambda request_path: (status, body if request_path == "/big" else small))
    server.session.initialize("bench-api-key-0123456789", url, "bench")
    server.client.initialize(url, 300.0)

    def call(name):
        try:
            server.client.get(name, auth=False)
        except Exception as error:  # what the path raises is part of the figure
            return type(error).__name__
        return "-"

    with DebugOn() if debug else contextlib.nullcontext():
        call("small")  # the connection and lazy imports, outside
        gc.collect()
        reset = reset_peak()
        before = status_kib("VmRSS")
        start = time.perf_counter()
        raised = call("big")
        seconds = time.perf_counter() - start
    peak = status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"kib": peak - before, "seconds": seconds, "raised": raised, "body": len(body)}))


def cleaning_cell(shape, size, path):
    try:
        done = subprocess.run([sys.executable, __file__, "--cleaning-probe", shape, str(size), path],
                              capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0 or not done.stdout.strip():
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def cleaning_table(sizes=CLEANING_SIZES):
    print("cleaning: one GET of a reply carrying secrets, each path in a fresh process, against the same")
    print("reply as a plain 200 (time and peak memory growth: VmHWM after the call, the mark reset before")
    print("it, less VmRSS before it; address space limited to %d GiB)" % (CLEANING_LIMIT // 2 ** 30))
    print("%-30s %6s %-14s %9s %10s %9s %9s %7s  %s" % (
        "reply", "MiB", "path", "time (s)", "peak (MiB)", "x time", "x peak", "", "raised"))
    for size in sizes:
        for shape, (label, _) in CLEANING_SHAPES.items():
            plain = cleaning_cell(shape, size, "plain")
            for path, (path_label, *_) in CLEANING_PATHS.items():
                cell = plain if path == "plain" else cleaning_cell(shape, size, path)
                if cell is None:
                    print("%-30s %6.0f %-14s %9s %10s %9s %9s %7s" % (label, size / MIB, path_label, "failed", "",
                                                                      "", "", "MISS"))
                    continue
                x_time = cell["seconds"] / plain["seconds"] if plain else float("nan")
                x_peak = max(cell["kib"], 1) / max(plain["kib"], 1) if plain else float("nan")
                met = x_time <= CLEANING_TIME_TARGET and x_peak <= CLEANING_MEMORY_TARGET
                print("%-30s %6.0f %-14s %9.2f %10.1f %9.2f %9.2f %7s  %s" % (
                    label, cell["body"] / MIB, path_label, cell["seconds"], cell["kib"] / 1024, x_time, x_peak,
                    "" if met else "MISS", cell["raised"]))
    print("(target: each path within %dx the plain call's time and %dx its peak memory growth)" % (
        CLEANING_TIME_TARGET, CLEANING_MEMORY_TARGET))


WALLET_SIZE = 4 * MIB
WALLET_TARGET = 1.5


def wallet_probe(debug):
    """One side of the wallet row, in this fresh process: a POST of a 4 MiB wallet, the HTTP
    library's records at DEBUG or not. Prints its figures as JSON."""
    import zelto.providers.server as server

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % httpd.server_address[1]
    server.session.initialize("bench-api-key-0123456789", url, "bench")
    server.client.initialize(url, 120.0)
    wallet = b64_text(WALLET_SIZE).decode()
    if debug == "on":
        handler = logging.StreamHandler(open(os.devnull, "w"))
        for name in ("urllib3",):
            logging.getLogger(name).setLevel(logging.DEBUG)
            logging.getLogger(name).addHandler(handler)
    server.client.post("wallet", json={"wallet": wallet[:64]}, auth=False)  # the connection, outside
    gc.collect()
    reset = reset_peak()
    before = status_kib("VmRSS")
    times = []
    for _ in range(3):
        start = time.perf_counter()
        server.client.post("wallet", json={"wallet": wallet}, auth=False)
        times.append(time.perf_counter() - start)
    peak = status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"kib": peak - before, "seconds": min(times)}))


def wallet_table():
    cells = {}
    for debug in ("off", "on"):
        done = subprocess.run([sys.executable, __file__, "--wallet-probe", debug], capture_output=True, text=True,
                              timeout=600)
        if done.returncode != 0:
            raise RuntimeError("the wallet probe failed:\n%s" % done.stderr)
        cells[debug] = json.loads(done.stdout.strip().splitlines()[-1])
    print("wallet: a POST of a %d MiB wallet, the HTTP library's records at DEBUG against not logged" % (
        WALLET_SIZE // MIB))
    print("%-18s %10s %10s %10s %10s %8s %8s" % ("", "off (s)", "on (s)", "off (MiB)", "on (MiB)", "x time",
                                                 "x peak"))
    off, on = cells["off"], cells["on"]
    print("%-18s %10.3f %10.3f %10.1f %10.1f %8.2f %8.2f" % (
        "best of three", off["seconds"], on["seconds"], off["kib"] / 1024, on["kib"] / 1024,
        on["seconds"] / off["seconds"], max(on["kib"], 1) / max(off["kib"], 1)))
    print("(target: DEBUG on within %.1fx of off)" % WALLET_TARGET)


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
    print()
    secrets_table()
    print()
    cleaning_table()
    print()
    wallet_table()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--probe"]:
        probe(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["--cleaning-probe"]:
        cleaning_probe(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1:2] == ["--wallet-probe"]:
        wallet_probe(sys.argv[2])
    elif sys.argv[1:2] == ["--secrets"]:
        secrets_table()
    elif sys.argv[1:2] == ["--cleaning"]:
        cleaning_table([int(size) for size in sys.argv[2:]] or CLEANING_SIZES)
    elif sys.argv[1:2] == ["--wallet"]:
        wallet_table()
    else:
        main()
