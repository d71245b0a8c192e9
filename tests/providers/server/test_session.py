"""The session's challenge login and signed requests, against the development server on
127.0.0.1, plus the cases a real server cannot produce through a recording client."""
import base64
import importlib
import datetime
import logging
import re
import types
import uuid

import arrow
import pytest
import requests
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from zelto.crypto.wallet import Wallet
session_module = importlib.import_module("zelto.providers.server.session")
from zelto.providers.server.session import ZeltoSession
from zelto.providers.server.client import ServerError

from server_support import API_KEY, StandIn
from site_support import json_reply

NEED_USER = "Need to pass a user if authenticating for the first time."
SESSION_LOG = "zelto.providers.server.session"


def verify(public, signature, data):
    public.verify(signature, data, ec.ECDSA(hashes.SHA384()))


def test_module_names_and_fresh_state():
    names = [n for n in vars(session_module) if not n.startswith("__")]
    assert names[:11] == ["arrow", "base64", "logging", "uuid4", "Session", "urlparse", "KeyType", "crypto",
                          "log", "ZeltoSession", "session"]
    assert issubclass(ZeltoSession, requests.Session)
    assert [n for n in vars(ZeltoSession) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "authenticate", "authenticated", "initialize", "logout", "request", "_get_auth"]
    assert ZeltoSession.authenticate.__doc__ == "Authenticates a user with the server provider."
    fresh = ZeltoSession()
    assert (fresh.user, fresh.api_key, fresh.token, fresh.key, fresh.time_offset, fresh.client) == (None,) * 6
    assert not hasattr(fresh, "app_name") and not hasattr(fresh, "expires_at")
    assert fresh.authenticated() is None
    assert fresh.headers["User-Agent"].startswith("python-requests")


@pytest.mark.parametrize("url, ok", [("http://[::1", False), ("", True), ("no-scheme", True)])
def test_initialize_checks_only_that_the_url_parses(url, ok, caplog):
    s = ZeltoSession()
    if ok:
        assert s.initialize("key", url) is None and s.app_name is None
        return
    with caplog.at_level(logging.WARNING, SESSION_LOG), pytest.raises(ValueError) as raised:
        s.initialize("key", url, app_name="app")
    assert str(raised.value) == "server_url is not a valid url."
    assert isinstance(raised.value.__context__, ValueError) and raised.value.__cause__ is None
    assert (s.api_key, s.app_name) == ("key", "app")
    assert [r.getMessage() for r in caplog.records] == ["server_url is not a valid url."]


# ---------------------------------------------------------------------------------------------
# Login against the development server
# ---------------------------------------------------------------------------------------------

def test_login_and_signed_request_round_trip(server, registered):
    s = server.session
    assert s.authenticate(server.client, registered) is None
    assert s.user is registered and s.key is registered.keys[KeyType.AUTH][0] and s.client is server.client
    assert s.authenticated() is True and s.expires_at > arrow.utcnow()
    assert abs(s.time_offset) < datetime.timedelta(seconds=5)
    # A signed request that the server verifies end to end.
    reply = server.client.get("events", params={"type": "keysFile", "start": 0})
    assert [e["action"] for e in reply.json()["events"]] == ["added"] and reply.json()["hasMore"] is False


def test_refused_request_names_operation_and_status(server, registered):
    server.session.authenticate(server.client, registered)
    with pytest.raises(Exception) as raised:
        server.client.get("events", params={"type": "nonsense"})
    # Raised by the signed client, whose module the class names as its own.
    assert (type(raised.value).__module__, type(raised.value).__qualname__) == (
        "zelto.providers.server.client", "ServerError")
    assert str(raised.value) == "GET events was refused with status 400 Bad Request: unknown event type"
    assert raised.value.status_code == 400 and raised.value.operation == "GET events"


def test_authenticate_without_any_user_sends_nothing(caplog):
    s, calls = ZeltoSession(), []
    client = types.SimpleNamespace(get=lambda *a, **k: calls.append(a))
    with caplog.at_level(logging.WARNING, SESSION_LOG), pytest.raises(ValueError, match=re.escape(NEED_USER)):
        s.authenticate(client)
    assert calls == [] and s.client is None
    assert [r.getMessage() for r in caplog.records] == [NEED_USER]


class RecordingClient:
    """A server client that answers time and login from a script and records every call."""

    def __init__(self, logins, time="2020-01-02T03:04:05+00:00"):
        self.logins, self.time, self.calls = list(logins), time, []

    def get(self, path, params=None, auth=True):
        self.calls.append((path, dict(params or {}), auth))
        body = {"time": self.time} if path == "time" else self.logins.pop(0)
        return types.SimpleNamespace(json=lambda: body)


def ring_user(*actives):
    """A stand-in user whose signing keys have the given active flags, by index."""
    wallet = Wallet(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=uuid.uuid4())
    ring = KeyRing(wallet=wallet)
    for index, active in enumerate(actives):
        key = ring[KeyType.AUTH][0] if index == 0 else AuthKey()
        key.index, key.active = index, active
        ring[KeyType.AUTH][index] = key
    return StandIn(wallet.user_id, ring)


def test_keys_are_tried_in_index_order_each_with_a_new_challenge():
    user = ring_user(False, True, True)
    later = (arrow.utcnow().shift(hours=1)).isoformat()
    client = RecordingClient([{"error": "refused"}, {"token": "tok", "expiration": later}])
    ZeltoSession().authenticate(client, user)
    assert [(p, q.get("authKeyIndex"), a) for p, q, a in client.calls] == [
        ("time", None, False), ("login", 1, False), ("time", None, False), ("login", 2, False)]
    login = client.calls[3][1]
    assert login["userId"] == user.id and login["challenge"] == client.time
    signature = base64.b64decode(login["verification"], validate=True)
    verify(user.keys[KeyType.AUTH][2].public, signature, client.time.encode("utf-8"))


def test_no_key_accepted_keeps_the_former_login(caplog):
    first = ring_user(True)
    later = (arrow.utcnow().shift(hours=1)).isoformat()
    s = ZeltoSession()
    s.authenticate(RecordingClient([{"token": "tok", "expiration": later}]), first)
    before = (s.user, s.token, s.expires_at, s.time_offset, s.key)
    second, failing = ring_user(True, False), RecordingClient([{"error": "no"}])
    with caplog.at_level(logging.WARNING, SESSION_LOG), pytest.raises(RuntimeError) as raised:
        s.authenticate(failing, second)
    assert str(raised.value) == "Unable to authenticate <User {}>".format(second.id)
    assert caplog.records[-1].getMessage() == str(raised.value)
    assert (s.user, s.token, s.expires_at, s.time_offset, s.key) == before and s.client is failing


def test_all_keys_inactive_sends_nothing():
    client = RecordingClient([])
    with pytest.raises(RuntimeError, match="Unable to authenticate"):
        ZeltoSession().authenticate(client, ring_user(False))
    assert client.calls == []


def test_offset_is_local_minus_server_time(monkeypatch):
    server_time = "2020-01-02T03:04:05+00:00"
    monkeypatch.setattr(session_module.arrow, "utcnow", lambda: arrow.get("2020-01-02T03:06:05+00:00"))
    s = ZeltoSession()
    s.authenticate(RecordingClient([{"token": "t", "expiration": "2020-01-02T04:00:00+00:00"}], server_time),
                   ring_user(True))
    assert s.time_offset == datetime.timedelta(minutes=2)


def test_authenticated_follows_the_local_clock_only():
    s = ZeltoSession()
    s.user, s.token, s.time_offset = object(), "tok", datetime.timedelta(hours=-5)
    s.expires_at = arrow.utcnow().shift(seconds=-1)
    assert s.authenticated() is False
    s.expires_at = arrow.utcnow().shift(minutes=1)
    assert s.authenticated() is True
    s.logout()
    s.logout()
    assert s.authenticated() is None and s.expires_at is not None


# ---------------------------------------------------------------------------------------------
# Signed requests: what goes on the wire
# ---------------------------------------------------------------------------------------------

@pytest.fixture
def wire(monkeypatch):
    """Captures what the session hands to requests' Session.request and answers with `status`."""
    sent = []

    def fake(self, method, url, **kwargs):
        sent.append(types.SimpleNamespace(method=method, url=url, **kwargs))
        response = requests.Response()
        response.status_code = wire.status
        response._content = wire.body
        return response

    monkeypatch.setattr(requests.Session, "request", fake)
    wire = types.SimpleNamespace(sent=sent, status=200, body=b"{}")
    return wire


def logged_in_session(offset=datetime.timedelta(0), expires=None):
    s = ZeltoSession()
    s.initialize(API_KEY, "http://127.0.0.1:1/", "app")
    user = ring_user(True)
    s.user, s.token, s.key, s.time_offset = user, "the-token", user.keys[KeyType.AUTH][0], offset
    s.expires_at = expires or arrow.utcnow().shift(hours=1)
    return s


def test_signed_request_carries_a_verifiable_credential(wire):
    s = logged_in_session(offset=datetime.timedelta(minutes=2))
    before = arrow.utcnow()
    s.request("get", "http://127.0.0.1:1/events")
    sent = wire.sent[0]
    assert set(sent.headers) == {"X-Zelto-Api-Key", "X-Request-Id", "X-Zelto-App-Name"}
    req_id = sent.headers["X-Request-Id"]
    assert str(uuid.UUID(req_id)) == req_id
    username, password = sent.auth
    token, now = username.split(b",")
    assert token == b"the-token"
    signed_at = arrow.get(base64.b64decode(now).decode())
    assert base64.b64decode(now).decode().endswith("+00:00")
    shift = before - signed_at
    assert datetime.timedelta(minutes=1, seconds=55) < shift < datetime.timedelta(minutes=2, seconds=5)
    verify(s.key.public, base64.b64decode(password), username + req_id.encode())


@pytest.mark.parametrize("app_name, sent", [(None, False), ("", False), ("app", True)])
def test_unsigned_request_headers(wire, app_name, sent):
    s = ZeltoSession()
    s.initialize("k", "http://x/", app_name)
    s.request("GET", "http://x/time", auth=False)
    s.request("GET", "http://x/time", auth=False)
    first, second = wire.sent
    assert ("X-Zelto-App-Name" in first.headers) is sent and "auth" not in vars(first)
    assert first.headers["X-Request-Id"] != second.headers["X-Request-Id"]


def test_expired_token_logs_in_again_before_the_request(wire, monkeypatch):
    s = logged_in_session(expires=arrow.utcnow().shift(seconds=-1))
    later = arrow.utcnow().shift(hours=1).isoformat()
    client = RecordingClient([{"token": "new-token", "expiration": later}])
    s.client = client
    s.request("GET", "http://x/events")
    assert [c[0] for c in client.calls] == ["time", "login"]
    assert wire.sent[0].auth[0].startswith(b"new-token,")


def test_signed_request_after_logout_sends_nothing(wire):
    s = logged_in_session()
    s.logout()
    with pytest.raises(ValueError, match=re.escape(NEED_USER)):
        s.request("GET", "http://x/events")
    assert wire.sent == []


@pytest.mark.parametrize("status, body, fails", [(404, b"", False), (500, b"oops", False), (200, b"", True)])
def test_replies_are_returned_whatever_the_status(wire, status, body, fails, caplog):
    wire.status, wire.body = status, body
    s = ZeltoSession()
    s.initialize("k", "http://x/")
    if fails:
        with pytest.raises(ValueError):
            s.request("GET", "http://x/time", auth=False)
        return
    with caplog.at_level(logging.DEBUG, SESSION_LOG):
        reply = s.request("GET", "http://x/time", auth=False)
    assert reply.status_code == status
    # The reply's text form, held as text: the reply itself carries the request's credentials.
    assert caplog.records[-1].msg == caplog.records[-1].getMessage() == "<Response [%d]>" % status


def test_caller_headers_are_refused(wire):
    s = ZeltoSession()
    s.initialize("k", "http://x/")
    with pytest.raises(TypeError):
        s.request("GET", "http://x/", headers={"A": "b"}, auth=False)
    assert wire.sent == []


def test_uninitialized_session_has_no_app_name(wire):
    with pytest.raises(AttributeError):
        ZeltoSession().request("GET", "http://x/", auth=False)
    assert wire.sent == []


SECRET_NAMES = ["verification", "password", "passphrase", "reminder", "token", "wallet"]


@pytest.mark.parametrize("names", [SECRET_NAMES, ["verificatioN", "Password", "PassPhrase", "REMINDER", "TOKEN",
                                                  "Wallet"]], ids=["lower-case", "mixed-case"])
def test_debug_lines_mask_secrets_at_any_depth(wire, caplog, names):
    verification, password, passphrase, reminder, token, wallet = names
    wire.body = ('{"%s": "reply-token", "nested": {"%s": "w-bytes"}, "ok": 1}' % (token, wallet)).encode()
    s = ZeltoSession()
    s.initialize("secret-api-key", "http://x/")
    with caplog.at_level(logging.DEBUG, SESSION_LOG):
        s.request("get", "http://x/login", auth=False,
                  params={"userId": "u", "authKeyIndex": 0, verification: b"sig-bytes", "challenge": "c"},
                  json={"items": [{password: "pw", passphrase: "pp"}], reminder: "rm"}, data=b"raw-bytes")
    text = "\n".join(r.getMessage() for r in caplog.records)
    for secret in ("secret-api-key", "reply-token", "w-bytes", "sig-bytes", "pw", "pp", "rm", "raw-bytes"):
        assert secret not in text
    request_line, reply_line = [r.getMessage() for r in caplog.records]
    assert request_line.startswith("GET http://x/login {'X-Zelto-Api-Key': '********'")
    assert "'challenge': 'c'" in request_line and "'userId': 'u'" in request_line
    assert "'authKeyIndex': '********'" in request_line  # as the HTTP library's line shows it
    assert reply_line.startswith("<Response [200]> {'%s': '********'" % token) and "'ok': 1" in reply_line
    # The caller's own mapping is untouched.
    assert wire.sent[0].params[verification] == b"sig-bytes"


# ---------------------------------------------------------------------------------------------
# Bodies that could crash the process: run in a child, where a crash cannot take pytest down
# ---------------------------------------------------------------------------------------------

CHILD_BODY = """
import sys
import requests
from zelto.providers.server import client, session

sent = []
real = requests.Session.request

def spy(self, method, url, **kwargs):
    sent.append(url)
    if sys.argv[1] == "deep-reply":
        reply = requests.Response()
        reply.status_code, reply._content = 200, b"[" * 50000 + b"]" * 50000  # as deep as the decoder goes
        return reply
    return real(self, method, url, **kwargs)

requests.Session.request = spy
session.initialize("k", "http://127.0.0.1:9/")
client.initialize("http://127.0.0.1:9/", 5.0)
case = sys.argv[1]
if case == "self-referring-json":
    body = {}
    body["a"] = body
    call = lambda: client.post("x", json=body, auth=False)
elif case == "self-referring-params":
    body = []
    body.append({"b": body})
    call = lambda: client.get("x", params={"a": body}, auth=False)
elif case == "deep-json":
    body = []
    for _ in range(100000):
        body = [body]
    call = lambda: client.post("x", json={"a": body}, auth=False)
elif case == "deep-json-raised-limit":
    sys.setrecursionlimit(1000000)
    body = {}
    for _ in range(100000):
        body = {"a": (body,)}
    call = lambda: client.put("x", json=body, auth=False)
elif case == "deep-reply":
    sys.setrecursionlimit(1000000)
    call = lambda: client.get("time", auth=False)
try:
    call()
    print("returned", sent)
except BaseException as error:
    print(type(error).__name__, str(error)[:40], len(sent))
"""


@pytest.mark.parametrize("case, outcome", [
    ("self-referring-json", "ValueError Circular reference detected 0"),
    ("self-referring-params", "ValueError Circular reference detected 0"),
    ("deep-json", "RecursionError"),
    ("deep-json-raised-limit", "RecursionError"),
    # Decoded, or refused by the decoder where the interpreter bounds the C stack of its own (3.12
    # and later); with the log at DEBUG, its line would refuse it as too deep to show.
    ("deep-reply", ("returned", "RecursionError")),
], ids=["self-referring-json", "self-referring-params", "deep-json", "deep-json-raised-limit", "deep-reply"])
def test_no_body_sent_or_received_crashes_the_process(case, outcome):
    import subprocess
    import sys

    child = subprocess.run([sys.executable, "-c", CHILD_BODY, case], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith(outcome), child.stdout
    if case.startswith("deep-json"):  # refused before anything was sent
        assert child.stdout.rstrip().endswith(" 0")


def test_a_body_that_repeats_a_part_without_a_cycle_is_masked_and_sent(wire, caplog):
    shared = {"password": "pw", "n": [1, 2]}
    s = ZeltoSession()
    s.initialize("k", "http://x/")
    with caplog.at_level(logging.DEBUG, SESSION_LOG):
        s.request("POST", "http://x/y", auth=False, json={"a": shared, "b": [shared, shared]})
    assert wire.sent[0].json["b"][1] is shared
    assert caplog.records[0].getMessage().count("'password': '********'") == 3


# ---------------------------------------------------------------------------------------------
# Redirects: the server is asked directly, never through wherever a reply points
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, status", [("post", 302), ("put", 307), ("get", 303), ("delete", 308),
                                            ("post", 301)])
def test_calls_to_the_server_follow_no_redirect(sites, monkeypatch, method, status):
    import zelto.providers.server as srv

    here, elsewhere = sites
    here.replies = [(status, {"Location": elsewhere.url + "stored"}, b"")]
    monkeypatch.setattr(srv.client, "server_url", here.url)
    monkeypatch.setattr(srv.session, "api_key", API_KEY)
    monkeypatch.setattr(srv.session, "app_name", None, raising=False)
    call = getattr(srv.client, method)
    with pytest.raises(srv.client.ServerError) as raised:
        call("users", auth=False) if method in ("get", "delete") else call("users", json={"a": 1}, auth=False)
    assert raised.value.status_code == status
    assert raised.value.operation == "%s users" % method.upper()
    assert len(here.requests) == 1 and elsewhere.requests == []  # the API key went nowhere else


@pytest.mark.parametrize("size, refused", [(1 << 20, False), (64 << 20, False), ((64 << 20) + 1, True)],
                         ids=["1 MiB", "64 MiB", "64 MiB + 1"])
def test_replies_are_read_within_their_bound_after_decoding(server, sites, monkeypatch, size, refused):
    import gzip

    site = sites[0]
    monkeypatch.setattr(server.client, "server_url", site.url)
    # A small compressed body that decodes to `size` bytes.
    body = b'{"time": "' + b"0" * (size - 12) + b'"}'
    site.replies = [json_reply(200, gzip.compress(body, 1), **{"Content-Encoding": "gzip"})]
    if not refused:
        assert len(server.client.get("time", auth=False).json()["time"]) == size - 12
        return
    message = r"^GET %stime was answered with more than 67108864 bytes$" % re.escape(site.url)
    with pytest.raises(ServerError, match=message) as raised:
        server.client.get("time", auth=False)
    assert (raised.value.status_code, raised.value.operation) == (200, "GET %stime" % site.url)


@pytest.mark.parametrize("token", [5, {"value": "t"}, None])
def test_a_login_reply_whose_token_is_not_text_changes_nothing(server, registered, sites, monkeypatch, token):
    session, site = server.session, sites[0]
    session.authenticate(server.client, registered)
    before = {n: getattr(session, n) for n in ("user", "token", "expires_at", "time_offset", "key")}
    monkeypatch.setattr(server.client, "server_url", site.url)
    site.replies = [json_reply(200, {"time": arrow.utcnow().isoformat()}),
                    json_reply(200, {"token": token, "expiration": "2030-01-01T00:00:00+00:00"})]
    with pytest.raises(ServerError, match='^GET login answered with a "token" that is not text$') as raised:
        session.authenticate(server.client, StandIn(registered.id, registered.keys))
    assert (raised.value.status_code, raised.value.operation) == (200, "GET login")
    assert {n: getattr(session, n) for n in before} == before


# ---------------------------------------------------------------------------------------------
# Work done only for a reader: DEBUG lines when a handler will see them, a reply decoded once, a
# streamed reply left to its caller
# ---------------------------------------------------------------------------------------------

class Shown:
    """A query value that counts how often a log line shows it."""
    shown = 0

    def __repr__(self):
        Shown.shown += 1
        return "shown"

    def __str__(self):
        return "value"


@pytest.mark.parametrize("level, lines", [(logging.WARNING, 0), (logging.DEBUG, 1)])
def test_debug_lines_are_built_only_for_a_logger_enabled_for_debug(wire, monkeypatch, caplog, level, lines):
    monkeypatch.setattr(Shown, "shown", 0)
    caplog.set_level(level, SESSION_LOG)
    decodes, replies_shown = [], []
    real_loads = requests.models.complexjson.loads
    monkeypatch.setattr(requests.models.complexjson, "loads", lambda *a, **k: decodes.append(1) or real_loads(*a, **k))
    real_repr = requests.Response.__repr__
    monkeypatch.setattr(requests.Response, "__repr__", lambda self: replies_shown.append(1) or real_repr(self))
    s = ZeltoSession()
    s.initialize("k", "http://x/")
    reply = s.request("GET", "http://x/time", params={"q": Shown()}, auth=False)
    assert reply.json() == {}
    assert Shown.shown == lines and len(decodes) == 1  # decoded once, for the session and its caller
    assert len(replies_shown) == lines  # the reply's line


def test_a_streamed_reply_is_the_callers_to_read(wire):
    wire.body = b"<html>not json</html>"
    s = ZeltoSession()
    s.initialize("k", "http://x/")
    reply = s.request("GET", "http://x/file", stream=True, auth=False)
    assert reply.status_code == 200 and wire.sent[0].stream is True
    assert reply.content == b"<html>not json</html>"
    with pytest.raises(ValueError):
        reply.json()


@pytest.mark.parametrize("url, params, shown", [
    ("http://x/e?token=abcdef123456&n=1", None, "http://x/e?token=********&n=1 "),
    ("http://x/e", [("token", "abcdef123456"), ("n", "1")], "[('token', '********'), ('n', '1')]"),
    ("http://x/e", "token=abcdef123456&n=1", " token=********&n=1 "),
    ("http://u:pa55@w0rd@x/e", None, "http://u:********@x/e "),
], ids=["url-query", "pairs", "query-text", "url-password"])
def test_the_request_line_masks_secret_query_members_however_given(wire, caplog, url, params, shown):
    s = ZeltoSession()
    s.initialize("k", "http://x/")
    with caplog.at_level(logging.DEBUG, SESSION_LOG):
        s.request("GET", url, params=params, auth=False)
    line = caplog.records[0].getMessage()
    assert shown in line and "abcdef123456" not in line and "pa55" not in line and "w0rd" not in line


# The server's "error" member, whatever it holds, and how the refusal quotes it.
REFUSALS = [
    pytest.param("a" + "\u00e9" * 250, "a" + "\u00e9" * 199 + "...", id="cut-between-characters"),
    pytest.param("bad name \ud800 given", "bad name \\ud800 given", id="lone-surrogate"),
    pytest.param("nul \u0000 inside", "nul \u0000 inside", id="nul"),
    pytest.param({"code": 7, "why": "no"}, "{'code': 7, 'why': 'no'}", id="not-text"),
    pytest.param(["\udc80", 1], "['\\udc80', 1]", id="list-with-a-surrogate"),
]


@pytest.mark.parametrize("error, quoted", REFUSALS)
def test_a_refusal_quotes_whatever_the_server_said(server, site, monkeypatch, error, quoted):
    monkeypatch.setattr(server.client, "server_url", site.url)
    site.replies = [json_reply(400, {"error": error})]
    with pytest.raises(ServerError) as raised:
        server.client.get("events", auth=False)
    assert str(raised.value) == "GET events was refused with status 400 Bad Request: " + quoted
    assert raised.value.status_code == 400 and raised.value.operation == "GET events"


def test_a_json_the_reply_was_given_on_its_way_is_the_one_it_keeps(server, site):
    # A response hook of the application gives the reply a json() of its own: the session keeps it.
    site.replies = [json_reply(200, {"time": "2030-01-01T00:00:00+00:00"})]

    def own():
        return {"from": "the hook"}

    def hook(reply, **kwargs):
        reply.json = own

    reply = server.session.request("GET", site.url + "time", auth=False, hooks={"response": hook})
    assert reply.json is own and reply.json() == {"from": "the hook"}
