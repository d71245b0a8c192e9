"""Two tables. First, the server session's own cost per signed request, against the same logic in
plain Python: the HTTP library's send is replaced by a canned reply, so what is timed is headers,
request id, credential (one ECDSA P-384 signature), the masked DEBUG lines and the reply decoding.
Second, whole requests against the development server running in its own process on loopback: an
unsigned "time" and a signed "events" request through the server client, in milliseconds (target:
about a millisecond plus the signature check; a reply held back by Nagle's algorithm costs some
40 ms), and the same "time" request written on a bare socket: the server's own share."""
import base64
import datetime
import pathlib
import socket
import statistics
import sys
import tempfile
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


def secret(name):
    return isinstance(name, str) and any(word in name.lower() for word in SECRET)


def masked(value):
    if isinstance(value, dict):
        return {k: "********" if secret(k) else masked(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(masked(v) for v in value) if isinstance(value, tuple) else [masked(v) for v in value]
    return value


class PlainSession(requests.Session):
    """The reference: the session's request and credential written in Python."""

    def request(self, method, url, **kwargs):
        auth = kwargs.pop("auth", True)
        req_id = str(uuid.uuid4())
        headers = {"X-Zelto-Api-Key": self.api_key, "X-Request-Id": req_id}
        if self.app_name:
            headers["X-Zelto-App-Name"] = self.app_name
        if auth:
            kwargs["auth"] = self._get_auth(req_id)
        shown = dict(headers, **{"X-Zelto-Api-Key": "********"})
        line = "{} {} {} {} {} {}".format(method.upper(), url, shown, masked(kwargs.get("params")),
                                          masked(kwargs.get("json")), masked(kwargs.get("data")))
        LOG.debug("%s", line)
        response = requests.Session.request(self, method, url, headers=headers, **kwargs)
        if response.status_code == 200:
            LOG.debug("%s", "{} {}".format(response, masked(response.json())))
        return response

    def _get_auth(self, req_id):
        now = base64.b64encode((arrow.utcnow() - self.time_offset).isoformat().encode("utf-8"))
        username = self.token.encode("utf-8") + b"," + now
        signature = self.key.private.sign(username + req_id.encode("utf-8"), zelto.crypto.ecdsa.ECDSA)
        return username, base64.b64encode(signature)


import logging  # noqa: E402

LOG = logging.getLogger("bench.plain")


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


def session_table():
    ours, plain = ready(ZeltoSession()), ready(PlainSession())
    params = {"type": "keysFile", "start": 0}
    rows = []
    for label, kwargs in (("unsigned", {"auth": False}), ("signed", {})):
        times = [[], []]
        for _ in range(400):
            for s, ts in ((plain, times[0]), (ours, times[1])):
                start = time.perf_counter()
                s.request("GET", "http://127.0.0.1/events", params=params, **kwargs)
                ts.append(time.perf_counter() - start)
        base, mine = (statistics.median(t) for t in times)
        rows.append((label, base * 1e6, mine * 1e6, mine / base))
    print("%-10s %14s %14s %8s" % ("request", "python (us)", "zelto (us)", "ratio"))
    for row in rows:
        print("%-10s %14.1f %14.1f %8.2f" % row)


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


def main():
    loopback_table()
    print()
    send = requests.Session.request
    requests.Session.request = canned
    try:
        session_table()
    finally:
        requests.Session.request = send


if __name__ == "__main__":
    main()
