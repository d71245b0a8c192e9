"""The development server: its command line, the refusals that make it a faithful peer (API key,
request id, stale or replayed challenges, signatures, token expiry, paging), the time windows on
both sides, replays across a restart, and the answer to malformed requests and idle connections."""
import base64
import datetime
import http.client
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import types
import uuid

import arrow
import pytest
import requests
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import devserver.server as devserver_module
from devserver.launch import DevServerProcess
from zelto.crypto.keys import AuthKey, KeyType

from server_support import API_KEY, REPO, register, start_devserver, stop_devserver


def test_command_line_prints_its_url_and_stops_on_sigterm(tmp_path):
    db = tmp_path / "state.db"
    process = subprocess.Popen([sys.executable, "-m", "devserver", "--port", "0", "--db", str(db),
                                "--api-key", "cli-key"], cwd=REPO, stdout=subprocess.PIPE, text=True)
    try:
        url = process.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/")
        reply = requests.get(url + "time", headers={"X-Zelto-Api-Key": "cli-key", "X-Request-Id": str(uuid.uuid4())},
                             timeout=5)
        assert reply.status_code == 200 and arrow.get(reply.json()["time"])
        process.send_signal(signal.SIGTERM)
        assert process.wait(10) == 0
    finally:
        if process.poll() is None:
            process.kill()
    assert db.exists()


def test_a_server_that_cannot_start_says_why(tmp_path):
    with pytest.raises(RuntimeError, match="did not start(.|\n)*unable to open database file"):
        DevServerProcess(tmp_path / "missing folder" / "state.db")


def raw(url, path, api_key=API_KEY, request_id=None, headers=(), **kwargs):
    headers = {"X-Zelto-Api-Key": api_key, "X-Request-Id": request_id or str(uuid.uuid4()), **dict(headers)}
    return requests.request(kwargs.pop("method", "GET"), url + path, headers=headers, timeout=5, **kwargs)


@pytest.mark.parametrize("api_key, request_id, status", [("wrong", None, 401), (API_KEY, "not-a-uuid", 400)])
def test_every_request_needs_the_api_key_and_a_request_id(devserver, api_key, request_id, status):
    reply = raw(devserver.url, "time", api_key=api_key, request_id=request_id)
    assert reply.status_code == status and "error" in reply.json()


def sign(key, data):
    from zelto import crypto
    return base64.b64encode(key.private.sign(data, crypto.ecdsa.ECDSA)).decode()


def login_params(user, challenge, index=0):
    key = user.keys[KeyType.AUTH][0]
    return {"userId": str(user.id), "authKeyIndex": index, "challenge": challenge,
            "verification": sign(key, challenge.encode())}


def test_login_refusals_answer_without_a_token(server, registered):
    url = server.url
    fresh = raw(url, "time").json()["time"]
    stale = arrow.utcnow().shift(minutes=-5).isoformat()
    assert "token" not in raw(url, "login", params=login_params(registered, stale)).json()
    assert "token" not in raw(url, "login", params=login_params(registered, fresh, index=1)).json()
    forged = dict(login_params(registered, fresh), challenge=raw(url, "time").json()["time"])
    assert "token" not in raw(url, "login", params=forged).json()
    good = login_params(registered, fresh)
    assert "token" in raw(url, "login", params=good).json()
    assert raw(url, "login", params=good).json() == {"error": "challenge already used"}
    unknown = raw(url, "login", params=dict(good, userId=str(uuid.uuid4())))
    assert unknown.status_code == 404


def signed_headers(token, key, request_id, at=None):
    now = base64.b64encode((at or arrow.utcnow()).isoformat().encode())
    username = token.encode() + b"," + now
    password = sign(key, username + request_id.encode()).encode()
    return username, password


def test_signed_requests_are_verified(server, registered):
    server.session.authenticate(server.client, registered)
    token, key = server.session.token, server.session.key
    params = {"type": "keysFile"}

    def events(request_id=None, auth=None):
        request_id = request_id or str(uuid.uuid4())
        return raw(server.url, "events", request_id=request_id, params=params,
                   auth=auth or signed_headers(token, key, request_id))

    assert events().status_code == 200
    rid = str(uuid.uuid4())
    assert events(rid).status_code == 200
    assert events(rid).json() == {"error": "request id already used"}
    other = str(uuid.uuid4())
    assert events(other, auth=signed_headers(token, key, "another-id")).status_code == 401
    skewed = str(uuid.uuid4())
    assert events(skewed, auth=signed_headers(token, key, skewed, arrow.utcnow().shift(hours=-1))).status_code == 401
    assert events(auth=("unknown-token,AAAA", "AAAA")).status_code == 401
    assert raw(server.url, "events", params=params).status_code == 401


def test_expired_token_is_refused_and_the_session_logs_in_again(tmp_path):
    import zelto.providers.server as srv

    dev = start_devserver(tmp_path / "db", token_ttl=0.5)
    try:
        srv.session.initialize(API_KEY, dev.url, None)
        srv.client.initialize(dev.url, 5)
        user = register(srv.client)
        srv.session.authenticate(srv.client, user)
        first = srv.session.token
        time.sleep(0.6)
        rid = str(uuid.uuid4())
        stale = raw(dev.url, "events", request_id=rid, params={"type": "keysFile"},
                    auth=signed_headers(first, srv.session.key, rid))
        assert stale.json() == {"error": "token expired"}
        assert srv.client.get("events", params={"type": "keysFile"}).status_code == 200
        assert srv.session.token != first
    finally:
        srv.session.logout()
        stop_devserver(dev)


def test_events_page_with_start_exclusive(server, registered):
    server.session.authenticate(server.client, registered)
    for _ in range(5):
        server.client.put("wallet", json={"wallet": base64.b64encode(b"w").decode(), "reminder": None})
    first = server.client.get("events", params={"type": "keysFile", "start": 0}).json()
    assert [e["action"] for e in first["events"]] == ["added", "updated", "updated"] and first["hasMore"]
    last = first["events"][-1]["eventId"]
    second = server.client.get("events", params={"type": "keysFile", "start": last}).json()
    assert [e["action"] for e in second["events"]] == ["updated"] * 3 and not second["hasMore"]
    assert all(e["eventId"] > last for e in second["events"])
    assert server.client.get("events", params={"type": "container", "start": 0}).json()["events"] == []


def test_reads_are_recorded_on_the_owners_feed(server, registered):
    reader = register(server.client)
    server.session.authenticate(server.client, reader)
    server.client.get("keys", params={"userId": str(registered.id)})
    server.client.get("reminder", params={"userId": str(registered.id)}, auth=False)
    server.session.authenticate(server.client, registered)
    feed = server.client.get("events", params={"type": "keysFile", "start": 0}).json()["events"]
    assert [(e["action"], e["relatedUserId"]) for e in feed] == [
        ("added", None), ("accessed", str(reader.id)), ("accessed", None)]
    assert all(e["type"] == "wallet" and e["clientAppName"] == "tests" for e in feed)


@pytest.mark.parametrize("length, status", [(256, 200), (257, 400), (60000, 400)])
def test_the_application_name_is_at_most_256_characters(server, registered, length, status):
    """Every event records the name: an unsigned read must not put a long one on someone's feed."""
    def feed():
        return server.devserver.store.query("SELECT record FROM events WHERE user_id = ?", (str(registered.id),))

    before = feed()
    name = "n" * length
    reply = raw(server.url, "reminder", params={"userId": str(registered.id)}, headers={"X-Zelto-App-Name": name})
    assert reply.status_code == status and list(reply.json()) == (["reminder"] if status == 200 else ["error"])
    added = [json.loads(record)["clientAppName"] for (record,) in feed()[len(before):]]
    assert added == ([name] if status == 200 else [])


# Public keys on curves that the crypto library does not load.
SECP112R1_PEM = """-----BEGIN PUBLIC KEY-----
MDIwEAYHKoZIzj0CAQYFK4EEAAYDHgAESojsshx9jOh7oqNqkPTKhNh2UrrYQ2ci
ZpMyRA==
-----END PUBLIC KEY-----
"""
SM2_PEM = """-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoEcz1UBgi0DQgAEDhG6DPRCVJZ/qw1Prw4VIdwpCYM4
ILZ2Wof/A/bbP1Eg1j+v9ns/Yku/hx10RysyZrtrtZMJLuVWtsc+Dk9taw==
-----END PUBLIC KEY-----
"""


def pem_of(key):
    return key.public_bytes(Encoding.PEM, PublicFormat.SubjectPublicKeyInfo).decode()


# Each row: the key refused (a PEM text, or a curve to make one on) and the refusal.
@pytest.mark.parametrize("field, key, error", [
    ("signingKey", SECP112R1_PEM, "malformed public key"),
    ("derivationKey", SM2_PEM, "malformed public key"),
    ("signingKey", ec.SECP256R1(), "public key is not on P-384"),
    ("derivationKey", ec.SECP521R1(), "public key is not on P-384"),
], ids=["secp112r1", "sm2", "p256", "p521"])
def test_a_public_key_on_another_curve_is_refused(devserver, field, key, error):
    pem = key if isinstance(key, str) else pem_of(ec.generate_private_key(key).public_key())
    good = pem_of(AuthKey().public)
    keys = dict({"signingKey": good, "derivationKey": good}, **{field: pem})
    before = devserver.store.query("SELECT count(*) FROM users")
    reply = raw(devserver.url, "users", method="POST", json=keys)
    assert (reply.status_code, reply.json()) == (400, {"error": error})
    assert devserver.store.query("SELECT count(*) FROM users") == before


# ---------------------------------------------------------------------------------------------
# Time windows: signed requests and login challenges, on both sides of each window
# ---------------------------------------------------------------------------------------------

@pytest.fixture
def clock(monkeypatch):
    """The development server's clock, stopped at `clock.now` and moved by hand."""
    clock = types.SimpleNamespace(now=datetime.datetime.now(datetime.timezone.utc))
    monkeypatch.setattr(devserver_module, "utcnow", lambda: clock.now)
    return clock


def signed_events(server, at, request_id=None):
    request_id = request_id or str(uuid.uuid4())
    auth = signed_headers(server.session.token, server.session.key, request_id, at)
    return raw(server.url, "events", request_id=request_id, params={"type": "keysFile"}, auth=auth)


@pytest.mark.parametrize("skew, accepted", [(0, True), (-299, True), (-301, False), (299, True), (301, False),
                                           (3600, False)])
def test_signed_request_time_must_lie_within_the_window(server, registered, clock, skew, accepted):
    """Seconds the signed time lies ahead of the server's clock (negative: behind); window 300 s."""
    assert server.devserver.time_window == 300
    server.session.authenticate(server.client, registered)
    reply = signed_events(server, clock.now + datetime.timedelta(seconds=skew))
    if accepted:
        assert reply.status_code == 200
    else:
        assert (reply.status_code, reply.json()) == (401, {"error": "request time outside the window"})


@pytest.mark.parametrize("age, accepted", [(0, True), (59, True), (61, False), (300, False),
                                          (-299, True), (-301, False)])
def test_login_challenge_must_be_recent(server, registered, clock, age, accepted):
    """The challenge's age in seconds by the server's clock (negative: dated ahead of it): at most
    60 s old, at most the 300 s of the signed-request window ahead."""
    assert (server.devserver.challenge_window, server.devserver.time_window) == (60, 300)
    challenge = (clock.now - datetime.timedelta(seconds=age)).isoformat()
    reply = raw(server.url, "login", params=login_params(registered, challenge)).json()
    assert ("token" in reply) is accepted
    if not accepted:
        assert reply == {"error": "stale challenge"}


def test_used_ids_and_challenges_are_pruned_only_outside_their_windows(server, registered, clock):
    store, start = server.devserver.store, clock.now
    server.session.authenticate(server.client, registered)
    challenge = (start - datetime.timedelta(seconds=1)).isoformat()
    assert "token" in raw(server.url, "login", params=login_params(registered, challenge)).json()
    used = str(uuid.uuid4())
    assert signed_events(server, start, used).status_code == 200

    clock.now += datetime.timedelta(seconds=server.devserver.challenge_window + 1)
    server.session.authenticate(server.client, registered)  # a new login prunes the old challenge
    assert store.query("SELECT 1 FROM challenges WHERE challenge = ?", (challenge,)) == []
    assert signed_events(server, clock.now).status_code == 200  # the id is still within its window
    assert store.query("SELECT 1 FROM used_requests WHERE request_id = ?", (used,)) == [(1,)]
    assert signed_events(server, start, used).json() == {"error": "request id already used"}

    clock.now += datetime.timedelta(seconds=server.devserver.time_window)
    assert signed_events(server, clock.now).status_code == 200
    assert store.query("SELECT 1 FROM used_requests WHERE request_id = ?", (used,)) == []
    # Forgotten, but the window itself still refuses the old request.
    old = signed_events(server, start, used)
    assert old.json() == {"error": "request time outside the window"}


def test_used_request_ids_and_challenges_outlive_a_restart(tmp_path):
    import zelto.providers.server as srv

    db = tmp_path / "state.db"
    dev = start_devserver(db)
    try:
        srv.session.initialize(API_KEY, dev.url, None)
        srv.client.initialize(dev.url, 5)
        user = register(srv.client)
        login = login_params(user, raw(dev.url, "time").json()["time"])
        assert "token" in raw(dev.url, "login", params=login).json()
        srv.session.authenticate(srv.client, user)
        request_id = str(uuid.uuid4())
        auth = signed_headers(srv.session.token, srv.session.key, request_id)
        assert raw(dev.url, "events", request_id=request_id, params={"type": "keysFile"}, auth=auth).status_code == 200
        stop_devserver(dev)

        dev = start_devserver(db)
        again = raw(dev.url, "events", request_id=request_id, params={"type": "keysFile"}, auth=auth)
        assert (again.status_code, again.json()) == (401, {"error": "request id already used"})
        assert raw(dev.url, "login", params=login).json() == {"error": "challenge already used"}
    finally:
        srv.session.logout()
        stop_devserver(dev)


def test_challenges_of_an_older_state_file_keep_their_time(tmp_path):
    db = tmp_path / "old.db"
    issued = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=30)
    with sqlite3.connect(db) as old:
        old.execute("CREATE TABLE challenges (user_id TEXT NOT NULL, challenge TEXT NOT NULL, "
                    "PRIMARY KEY (user_id, challenge))")
        old.execute("INSERT INTO challenges VALUES (?, ?)", (str(uuid.uuid4()), issued.isoformat()))
    old.close()
    store = devserver_module.Store(str(db))
    [(kept,)] = store.query("SELECT issued_at FROM challenges")
    store.db.close()
    assert kept == pytest.approx(issued.timestamp(), abs=0.01)


# ---------------------------------------------------------------------------------------------
# Malformed requests and idle connections
# ---------------------------------------------------------------------------------------------

def answer(connection):
    """The status and decoded JSON body of the next reply on the connection. A dropped connection
    or a handler that never answers fails here (the connection's time-out)."""
    reply = http.client.HTTPResponse(connection)
    reply.begin()
    return reply.status, json.loads(reply.read())


def exchange(address, data):
    with socket.create_connection(address, timeout=5.0) as connection:
        connection.sendall(data)
        return answer(connection)


def request_bytes(line="POST /users HTTP/1.1", headers=b"", body=b"", api_key=API_KEY.encode()):
    key = b"" if api_key is None else b"X-Zelto-Api-Key: " + api_key + b"\r\n"
    return (line.encode() + b"\r\nHost: x\r\n" + key + b"X-Request-Id: " + str(uuid.uuid4()).encode() + b"\r\n"
            + headers + b"\r\n" + body)


@pytest.mark.parametrize("data, status", [
    (request_bytes(headers=b"Content-Length: abc\r\n", body=b"{}"), 400),
    (request_bytes(headers=b"Content-Length: -1\r\n", body=b"{}"), 400),
    (request_bytes(headers=b"Content-Length: 99999999999999999999\r\n", body=b"{}"), 413),
    (request_bytes("GET /time HTTP/1.1", headers=b"Content-Length: 2\r\nContent-Length: 3\r\n", body=b"{}"), 400),
    (request_bytes(headers=b"Transfer-Encoding: chunked\r\n", body=b"2\r\n{}\r\n0\r\n\r\n"), 411),
    (request_bytes(headers=b"Content-Length: 5\r\n", body=b"{nope"), 400),
    (request_bytes(headers=b"Content-Length: 100000\r\n", body=b"[" * 100000), 400),
    (request_bytes("GET /time HTTP/1.1", api_key="cl\u00e9".encode("latin-1")), 401),
    (request_bytes("GET /time HTTP/1.1", api_key="cl\u00e9".encode("utf-8")), 401),
    (b"NONSENSE\r\n\r\n", 400),
    (b"\r\nNONSENSE\r\n\r\n", 400),
    (request_bytes("GET /time HTTP/2.0"), 400),
    (request_bytes("BREW /time HTTP/1.1"), 405),
    (request_bytes("GET /time HTTP/1.1", headers=b"X-Long: " + b"a" * 70000 + b"\r\n"), 431),
], ids=["length-not-a-number", "negative-length", "length-beyond-any-body", "conflicting-lengths", "chunked",
        "body-not-json",
        "body-nested-too-deep", "latin-1-api-key", "utf-8-api-key", "no-request-line", "blank-line-first",
        "version-not-spoken", "unknown-method",
        "header-too-long"])
def test_malformed_requests_get_a_json_refusal(devserver, data, status):
    got, body = exchange(devserver.server_address[:2], data)
    assert got == status and isinstance(body["error"], str)


def basic(credential):
    return b"Authorization: Basic " + base64.b64encode(credential) + b"\r\n"


LARGE = b"Content-Length: %d\r\n" % (15 * 1024 * 1024)


@pytest.mark.parametrize("data, status", [
    (request_bytes(headers=LARGE, api_key=None), 401),
    (request_bytes(headers=LARGE, api_key=b"wrong"), 401),
    (request_bytes(headers=LARGE + b"X-Zelto-App-Name: " + b"n" * 257 + b"\r\n"), 400),
    (request_bytes("POST /nowhere HTTP/1.1", headers=LARGE), 404),
    (request_bytes("PUT /wallet HTTP/1.1", headers=LARGE), 401),
    (request_bytes("PUT /wallet HTTP/1.1", headers=LARGE + basic(b"token-and-time-but-no-signature")), 401),
    (request_bytes("PUT /wallet HTTP/1.1", headers=LARGE + b"Authorization: Basic not base64!\r\n"), 400),
    (request_bytes(headers=b"Content-Length: %d\r\n" % (16 * 1024 * 1024 + 1)), 413),
], ids=["no-api-key", "unknown-api-key", "application-name-too-long", "unknown-route", "no-credential",
        "credential-malformed", "credential-not-base64", "over-16-MiB"])
def test_a_request_refused_by_its_headers_is_answered_without_reading_its_body(quick, data, status):
    """The body is announced but never sent: the refusal comes at once and ends the connection
    (a server waiting for the body would answer 408 after its idle time)."""
    with socket.create_connection(quick.server_address[:2], timeout=5.0) as connection:
        connection.sendall(data)
        got, body = answer(connection)
        assert got == status and isinstance(body["error"], str)
        assert connection.recv(1) == b""


@pytest.mark.parametrize("method, path, api_key, status", [
    ("POST", "/users", "wrong", 401), ("PUT", "/wallet", API_KEY, 401)], ids=["unknown-api-key", "no-credential"])
def test_a_client_that_sends_its_whole_body_before_reading_gets_the_refusal(devserver, method, path, api_key,
                                                                            status):
    """The refusal is sent before the body arrives; what arrives after it is drained, not left to
    reset the connection under a client still sending."""
    connection = http.client.HTTPConnection(*devserver.server_address[:2], timeout=5.0)
    try:
        connection.request(method, path, body=b"x" * (4 * 1024 * 1024),
                           headers={"X-Zelto-Api-Key": api_key, "X-Request-Id": str(uuid.uuid4())})
        assert connection.getresponse().status == status
    finally:
        connection.close()


def statuses(connection, body):
    """The status of every reply to a request sent with "Expect: 100-continue", the body following
    a 100 Continue, until the final reply (whose connection the server then closes or keeps)."""
    stream, seen = connection.makefile("rb"), []
    while not seen or seen[-1] == 100:
        seen.append(int(stream.readline().split()[1]))
        length = 0
        for line in iter(stream.readline, b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if seen[-1] == 100:
            connection.sendall(body)
        else:
            stream.read(length)
    return seen


CONTINUE = b"Expect: 100-continue\r\nContent-Length: 2\r\n"


@pytest.mark.parametrize("data, seen", [
    (request_bytes(headers=CONTINUE, api_key=None), [401]),
    (request_bytes(headers=CONTINUE + b"X-Zelto-App-Name: " + b"n" * 257 + b"\r\n"), [400]),
    (request_bytes("PUT /wallet HTTP/1.1", headers=CONTINUE), [401]),
    (request_bytes(headers=CONTINUE), [100, 400]),  # let in: the empty object lacks the keys
], ids=["no-api-key", "application-name-too-long", "no-credential", "admitted"])
def test_100_continue_is_sent_only_once_the_headers_pass(devserver, data, seen):
    with socket.create_connection(devserver.server_address[:2], timeout=5.0) as connection:
        connection.sendall(data)
        assert statuses(connection, b"{}") == seen


@pytest.mark.parametrize("method, path, params, body, auth", [
    ("GET", "events", {"type": "keysFile", "start": 10**30}, None, True),
    ("GET", "events", {"type": "keysFile", "start": -10**30}, None, True),
    ("PUT", "wallet", None, {"wallet": "AAAA", "reminder": "\ud800"}, True),
    ("GET", "login", {"authKeyIndex": 10**30, "challenge": "2020-01-01T00:00:00+00:00",
                      "verification": "AAAA"}, None, False),
], ids=["start-too-large", "start-too-small", "lone-surrogate-reminder", "key-index-too-large"])
def test_out_of_range_values_get_a_json_refusal(server, registered, method, path, params, body, auth):
    server.session.authenticate(server.client, registered)
    if path == "login":
        params = dict(params, userId=str(registered.id))
    request_id = str(uuid.uuid4())
    reply = raw(server.url, path, method=method, request_id=request_id, params=params, json=body,
                auth=signed_headers(server.session.token, server.session.key, request_id) if auth else None)
    assert reply.status_code == 400 and isinstance(reply.json()["error"], str)


@pytest.fixture
def quick(tmp_path):
    """A development server that closes connections idle for half a second."""
    server = start_devserver(tmp_path / "quick.db", idle_timeout=0.5)
    yield server
    stop_devserver(server)


@pytest.mark.parametrize("data", [
    request_bytes(headers=b"Content-Length: 50\r\n", body=b'{"signingKey": '),
    request_bytes("GET /time HTTP/1.1")[:-2],  # the blank line that ends the headers never comes
    request_bytes(headers=b"Content-Length: %d\r\n" % (16 * 1024 * 1024)),  # the largest body is awaited
], ids=["short-body", "unfinished-headers", "body-of-16-MiB-awaited"])
def test_a_stalled_request_is_answered_after_the_idle_time(quick, data):
    status, body = exchange(quick.server_address[:2], data)
    assert status == 408 and isinstance(body["error"], str)


def test_idle_connections_are_closed_and_their_threads_end(quick):
    before = threading.active_count()
    sockets = []
    try:
        # One that was used and then left idle, like a pooled client connection, and some never used.
        sockets.append(socket.create_connection(quick.server_address[:2], timeout=5.0))
        sockets[0].sendall(request_bytes("GET /time HTTP/1.1"))
        assert answer(sockets[0])[0] == 200
        sockets += [socket.create_connection(quick.server_address[:2], timeout=5.0) for _ in range(20)]
        assert all(s.recv(1) == b"" for s in sockets)  # closed by the server, not by our time-out
    finally:
        for s in sockets:
            s.close()
    deadline = time.monotonic() + 5
    while threading.active_count() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert threading.active_count() <= before
