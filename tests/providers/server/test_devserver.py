"""The development server: its command line, and the refusals that make it a faithful peer
(API key, request id, stale or replayed challenges, signatures, token expiry, paging)."""
import base64
import os
import signal
import subprocess
import sys
import time
import uuid

import arrow
import pytest
import requests

from zelto.crypto.keys import KeyType

from conftest import API_KEY, REPO, register, start_devserver, stop_devserver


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


def raw(url, path, api_key=API_KEY, request_id=None, **kwargs):
    headers = {"X-Zelto-Api-Key": api_key, "X-Request-Id": request_id or str(uuid.uuid4())}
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
