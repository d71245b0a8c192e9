"""A development server speaking the zelto server protocol, for tests and the example.

State lives in one SQLite file. Every request needs a known API key ("X-Zelto-Api-Key") and a
request id ("X-Request-Id"). The routes GET "time", GET "login", POST "users" (registration),
GET "wallet" (fetch) and GET "reminder" are unsigned; every other route needs the signed Basic
credential of a login: the token, the server time within a window, and an ECDSA P-384/SHA-384
signature over the user part followed by the request id, made with the signing key that logged in.
A request id is accepted once and a login challenge once: both are kept in the SQLite file, so a
restart opens no replay, and pruned once their time lies outside the window that would accept them.
A refused or malformed request answers a 4xx status with a JSON body {"error": "..."}; every
success answers 200 with a JSON object. A connection that sends nothing for `idle_timeout` seconds,
between requests or within one, is closed.

A request body is read only once the headers have passed: its framing (at most 16 MiB), the API
key and request id, the application name (at most 256 characters), the route and, on a signed
route, the form of the credential; "Expect: 100-continue" is answered only then. A request refused
before its body was read ends the connection: the refusal is sent, the sending side closed, and
what the client still sends is read and dropped for a moment so that the refusal reaches it.

Every account endpoint records an event of type "wallet" on the user's feed in the Event JSON
form: registration "added", a wallet stored "updated", a wallet, reminder or public-key read
"accessed" (a key read names the reader as the related user). Deleting a user deletes its feed.
"""
import base64
import binascii
import datetime
import json
import secrets
import socket
import sqlite3
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import load_pem_public_key

SCHEMA = """
CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, wallet BLOB, reminder TEXT);
CREATE TABLE IF NOT EXISTS keys (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    key_type TEXT NOT NULL, idx INTEGER NOT NULL, active INTEGER NOT NULL, pub_key TEXT NOT NULL,
    PRIMARY KEY (user_id, key_type, idx));
CREATE TABLE IF NOT EXISTS tokens (
    token TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    key_index INTEGER NOT NULL, expires_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS challenges (user_id TEXT NOT NULL, challenge TEXT NOT NULL,
    issued_at REAL NOT NULL DEFAULT 0, PRIMARY KEY (user_id, challenge));
CREATE TABLE IF NOT EXISTS used_requests (request_id TEXT PRIMARY KEY, signed_at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS used_requests_by_time ON used_requests (signed_at);
CREATE TABLE IF NOT EXISTS events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, record TEXT NOT NULL,
    type TEXT NOT NULL, action TEXT NOT NULL, container_id TEXT, container_type TEXT);
"""

AUTH = "signingKeys"
DERIVATION = "derivationKeys"
ACTIONS = ("accessed", "added", "deleted", "updated")
MAX_BODY = 16 * 1024 * 1024
# Every event records the application's name: a bound keeps one request from filling a feed.
MAX_APP_NAME = 256
INTEGER_RANGE = range(-2**63, 2**63)  # what an SQLite INTEGER holds
LINGER = 2.0  # seconds for which an unread body is dropped after a refusal


class Refused(Exception):
    """A request the server refuses, with its status."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def utcnow():
    return datetime.datetime.now(datetime.timezone.utc)


def parse_time(text):
    try:
        value = datetime.datetime.fromisoformat(text)
    except (TypeError, ValueError):
        raise Refused(400, "malformed time")
    if value.tzinfo is None:
        raise Refused(400, "time without a UTC offset")
    return value


def integer(text, what):
    try:
        value = int(text)
    except (TypeError, ValueError):
        raise Refused(400, "%s is not an integer" % what)
    if value not in INTEGER_RANGE:
        raise Refused(400, "%s is out of range" % what)
    return value


def b64decode(text, what):
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError, TypeError):
        raise Refused(400, "malformed %s" % what)


def verify(pem, signature, data):
    try:
        key = load_pem_public_key(pem.encode())
        key.verify(signature, data, ec.ECDSA(hashes.SHA384()))
    except (InvalidSignature, ValueError):
        return False
    return True


def check_pem(pem):
    try:
        key = load_pem_public_key(pem.encode())
    except (ValueError, TypeError, AttributeError, UnsupportedAlgorithm):  # the last: an unknown curve
        raise Refused(400, "malformed public key")
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp384r1":
        raise Refused(400, "public key is not on P-384")


class Store:
    """The server's state in one SQLite file; one connection, one lock."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA foreign_keys = ON")
        # Every signed request writes its id: commits go to the write-ahead log, which survives a
        # restart of the process, without waiting for the disk each time.
        self.db.execute("PRAGMA journal_mode = WAL")
        self.db.execute("PRAGMA synchronous = NORMAL")
        columns = [row[1] for row in self.db.execute("PRAGMA table_info(challenges)")]
        if columns and "issued_at" not in columns:  # a file from before challenges were pruned
            self.db.execute("ALTER TABLE challenges ADD COLUMN issued_at REAL NOT NULL DEFAULT 0")
            self.db.execute("UPDATE challenges SET issued_at = "
                            "coalesce((julianday(challenge) - 2440587.5) * 86400.0, 0)")
        self.db.executescript(SCHEMA)
        self.lock = threading.Lock()

    def query(self, sql, args=()):
        with self.lock:
            return self.db.execute(sql, args).fetchall()

    def transaction(self, statements):
        with self.lock:
            self.db.execute("BEGIN")
            try:
                for sql, args in statements:
                    self.db.execute(sql, args)
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            self.db.execute("COMMIT")

    def use_once(self, insert, args, prune, prune_before):
        """Runs `insert`, which records something that may be used only once, after `prune`, which
        forgets what is older than `prune_before`; False when it was used already."""
        try:
            self.transaction([(prune, (prune_before,)), (insert, args)])
        except sqlite3.IntegrityError:
            return False
        return True


class DevServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # connections opened at once wait in the backlog, not for SYN retries

    def __init__(self, address, db_path, api_keys, token_ttl=3600.0, time_window=300.0,
                 challenge_window=60.0, page_size=50, idle_timeout=30.0):
        super().__init__(address, Handler)
        self.store = Store(db_path)
        self.api_keys = [key.encode("utf-8") for key in api_keys]
        self.token_ttl = token_ttl
        self.time_window = time_window
        self.challenge_window = challenge_window
        self.page_size = page_size
        self.idle_timeout = idle_timeout

    @property
    def url(self):
        host, port = self.server_address[:2]
        return "http://%s:%d/" % (host, port)


class Handler(BaseHTTPRequestHandler):
    server_version = "zelto-devserver"
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # small replies leave at once

    def log_message(self, format, *args):  # the query strings carry signatures: keep them quiet
        pass

    # -- plumbing ---------------------------------------------------------------------------

    def setup(self):
        self.timeout = self.server.idle_timeout  # bounds every read and write of the connection
        super().setup()

    def reply(self, status, body):
        """Status line, headers and body leave in one write: a reply split in two would wait for
        the client's delayed acknowledgement of the first part."""
        data = json.dumps(body).encode()
        lines = ["%s %d %s" % (self.protocol_version, status, self.responses.get(status, ("",))[0]),
                 "Server: " + self.version_string(), "Date: " + self.date_time_string(),
                 "Content-Type: application/json", "Content-Length: %d" % len(data)]
        if self.close_connection:
            lines.append("Connection: close")
        message = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        try:
            self.wfile.write(message if self.command == "HEAD" else message + data)
        except OSError:  # the client is gone
            self.close_connection = True

    def send_error(self, code, message=None, explain=None):
        """The standard library's refusals (request line, headers) in the same JSON form; a
        request it cannot read (an HTTP version it does not speak) is a bad request."""
        self.close_connection = True
        message = message or self.responses.get(code, ("refused",))[0]
        self.reply(code if code < 500 else 400, {"error": message})

    def parse_request(self):
        self.continue_expected = False
        try:
            if not super().parse_request():
                if not self.raw_requestline.strip():  # an empty line before a request is skipped
                    self.close_connection = False
                return False
        except TimeoutError:
            self.send_error(408, "request headers incomplete")
            return False
        if not hasattr(self, "do_" + self.command):
            self.send_error(405, "method not allowed")
            return False
        return True

    def handle_expect_100(self):
        """A client waiting for "100 Continue" gets it once the headers have passed (read_body)."""
        self.continue_expected = True
        return True

    def body_length(self):
        """The length of the request body as its headers declare it (0 when there is none). A body
        whose end cannot be found ends the connection after the refusal."""
        lengths = self.headers.get_all("Content-Length") or []
        self.body_pending = True  # until the length is known, whatever follows is unread body
        if self.headers.get("Transfer-Encoding") is not None:
            self.close_connection = True
            raise Refused(411, "a request body needs a Content-Length")
        if len(set(lengths)) > 1:
            self.close_connection = True
            raise Refused(400, "conflicting Content-Length headers")
        text = lengths[0].strip() if lengths else "0"
        if not (text.isascii() and text.isdigit()):
            self.close_connection = True
            raise Refused(400, "malformed Content-Length")
        length = int(text) if len(text) <= len(str(MAX_BODY)) else MAX_BODY + 1
        if length > MAX_BODY:
            self.close_connection = True
            raise Refused(413, "request body too large")
        self.body_pending = length > 0
        return length

    def read_body(self, length):
        """The request body of `length` bytes as a JSON object ({} when there is none)."""
        if not length:
            return {}
        if self.continue_expected:
            self.send_response_only(100)
            self.end_headers()
        try:
            raw = self.rfile.read(length)
        except TimeoutError:
            raw = None
        if raw is None or len(raw) < length:
            self.close_connection = True
            raise Refused(408, "request body incomplete")
        self.body_pending = False
        try:
            body = json.loads(raw)
        except (ValueError, RecursionError):
            raise Refused(400, "body is not JSON")
        if not isinstance(body, dict):
            raise Refused(400, "body is not a JSON object")
        return body

    def dispatch(self, method):
        # An unread body cannot be told from the next request: a refusal before the body was read
        # ends the connection.
        self.body_pending = False
        try:
            self.answer(method)
        finally:
            if self.body_pending:
                self.close_connection = True
                self.drop_unread()

    def answer(self, method):
        # Everything that can refuse from the headers alone runs before the body is read: a sender
        # without a key, or without a credential on a signed route, never makes the server hold its
        # body.
        try:
            try:
                parts = urlsplit(self.path)
            except ValueError:
                raise Refused(400, "malformed path")
            self.query = {k: v[-1] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
            length = self.body_length()
            self.check_api_key()
            self.check_app_name()
            route = ROUTES.get((method, parts.path.strip("/")))
            if route is None:
                raise Refused(404, "no such endpoint")
            handler, signed = route
            credential = self.credential() if signed else None
            self.body = self.read_body(length)
            self.user_id = self.check_signature(credential) if signed else None
            self.reply(200, handler(self))
        except Refused as refused:
            self.reply(refused.status, {"error": refused.message})
        except Exception as error:  # a fault of this server: answered, named, the request kept out
            path = self.path.partition("?")[0]
            sys.stderr.write("devserver: %s %s failed: %s\n" % (method, path, type(error).__name__))
            self.close_connection = True
            self.reply(500, {"error": "internal server error"})

    def drop_unread(self):
        """Ends a connection whose request body was not read. Closing a socket that holds unread
        data resets the connection, and the client could lose the refusal sent just before: the
        sending side is closed first, then whatever arrives is read and dropped, in small pieces,
        until the client closes, MAX_BODY bytes have passed or LINGER seconds have."""
        try:
            self.connection.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + min(LINGER, self.server.idle_timeout)
            dropped = 0
            while dropped <= MAX_BODY:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.connection.settimeout(left)
                chunk = self.rfile.read1(65536)
                if not chunk:
                    break
                dropped += len(chunk)
        except OSError:  # a time-out or a client already gone: nothing more to wait for
            pass

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    # -- checks -----------------------------------------------------------------------------

    def check_api_key(self):
        key = self.headers.get("X-Zelto-Api-Key")
        # Header values arrive decoded as Latin-1; compared as bytes, any value can be compared.
        sent = None if key is None else key.encode("latin-1", "replace")
        if sent is None or not any(secrets.compare_digest(sent, k) for k in self.server.api_keys):
            raise Refused(401, "unknown API key")
        request_id = self.headers.get("X-Request-Id", "")
        try:
            uuid.UUID(request_id)
        except ValueError:
            raise Refused(400, "missing or malformed request id")
        self.request_id = request_id

    def check_app_name(self):
        if any(len(name) > MAX_APP_NAME for name in self.headers.get_all("X-Zelto-App-Name") or []):
            raise Refused(400, "application name longer than %d characters" % MAX_APP_NAME)

    def credential(self):
        """The parts of the signed Basic credential, checked for form only: (user part, token, time
        in base64, signature in base64)."""
        header = self.headers.get("Authorization", "")
        scheme, _, credential = header.partition(" ")
        if scheme != "Basic" or not credential:
            raise Refused(401, "signed credential required")
        decoded = b64decode(credential, "credential")
        user_part, sep, password = decoded.partition(b":")
        token_bytes, sep2, time_b64 = user_part.partition(b",")
        if not sep or not sep2:
            raise Refused(401, "malformed credential")
        try:
            token = token_bytes.decode("ascii")
        except UnicodeDecodeError:
            raise Refused(401, "malformed credential")
        return user_part, token, time_b64, password

    def check_signature(self, credential):
        user_part, token, time_b64, password = credential
        rows = self.server.store.query("SELECT user_id, key_index, expires_at FROM tokens WHERE token = ?", (token,))
        if not rows:
            raise Refused(401, "unknown token")
        user_id, key_index, expires_at = rows[0]
        now = utcnow()
        if now.timestamp() >= expires_at:
            raise Refused(401, "token expired")
        try:
            signed_time = parse_time(b64decode(time_b64, "time").decode("utf-8"))
        except UnicodeDecodeError:
            raise Refused(400, "malformed time")
        if abs((now - signed_time).total_seconds()) > self.server.time_window:
            raise Refused(401, "request time outside the window")
        keys = self.server.store.query(
            "SELECT pub_key, active FROM keys WHERE user_id = ? AND key_type = ? AND idx = ?",
            (user_id, AUTH, key_index))
        if not keys or not keys[0][1]:
            raise Refused(401, "signing key no longer active")
        signature = b64decode(password, "signature")
        if not verify(keys[0][0], signature, user_part + self.request_id.encode()):
            raise Refused(401, "bad request signature")
        # The id is kept while its signed time can still pass the check above.
        if not self.server.store.use_once(
                "INSERT INTO used_requests (request_id, signed_at) VALUES (?, ?)",
                (self.request_id, signed_time.timestamp()),
                "DELETE FROM used_requests WHERE signed_at < ?", now.timestamp() - self.server.time_window):
            raise Refused(401, "request id already used")
        return user_id

    def param(self, name, source=None):
        source = self.query if source is None else source
        value = source.get(name)
        if value is None or value == "":
            raise Refused(400, "missing parameter %s" % name)
        return value

    def user_param(self, source=None):
        text = self.param("userId", source)
        try:
            return str(uuid.UUID(text))
        except (ValueError, AttributeError, TypeError):
            raise Refused(400, "userId is not a UUID")

    def existing_user(self, user_id):
        rows = self.server.store.query("SELECT wallet, reminder FROM users WHERE id = ?", (user_id,))
        if not rows:
            raise Refused(404, "unknown user")
        return rows[0]

    # -- endpoints --------------------------------------------------------------------------

    def time(self):
        return {"time": utcnow().isoformat()}

    def login(self):
        user_id = self.user_param()
        self.existing_user(user_id)
        index = integer(self.param("authKeyIndex"), "authKeyIndex")
        challenge = self.param("challenge")
        signature = b64decode(self.param("verification"), "verification")
        # A refused key answers without a token, so that the client tries its next key.
        issued = parse_time(challenge)
        now = utcnow()
        age = (now - issued).total_seconds()
        if age > self.server.challenge_window or age < -self.server.time_window:
            return {"error": "stale challenge"}
        rows = self.server.store.query(
            "SELECT pub_key, active FROM keys WHERE user_id = ? AND key_type = ? AND idx = ?",
            (user_id, AUTH, index))
        if not rows or not rows[0][1]:
            return {"error": "no active signing key of that index"}
        if not verify(rows[0][0], signature, challenge.encode("utf-8")):
            return {"error": "bad signature"}
        # The challenge is kept while its age can still pass the check above.
        if not self.server.store.use_once(
                "INSERT INTO challenges (user_id, challenge, issued_at) VALUES (?, ?, ?)",
                (user_id, challenge, issued.timestamp()),
                "DELETE FROM challenges WHERE issued_at < ?", now.timestamp() - self.server.challenge_window):
            return {"error": "challenge already used"}
        token = secrets.token_urlsafe(32)
        expires = now + datetime.timedelta(seconds=self.server.token_ttl)
        self.server.store.transaction([
            ("INSERT INTO tokens (token, user_id, key_index, expires_at) VALUES (?, ?, ?, ?)",
             (token, user_id, index, expires.timestamp()))])
        return {"token": token, "expiration": expires.isoformat()}

    def register(self):
        signing = self.param("signingKey", self.body)
        derivation = self.param("derivationKey", self.body)
        for pem in (signing, derivation):
            if not isinstance(pem, str):
                raise Refused(400, "public keys must be PEM text")
            check_pem(pem)
        user_id = str(uuid.uuid4())
        self.record_event(user_id, "added", changes=[
            ("INSERT INTO users (id) VALUES (?)", (user_id,)),
            ("INSERT INTO keys VALUES (?, ?, 0, 1, ?)", (user_id, AUTH, signing)),
            ("INSERT INTO keys VALUES (?, ?, 0, 1, ?)", (user_id, DERIVATION, derivation)),
        ])
        return {"userId": user_id}

    def record_event(self, user_id, action, related_user_id=None, changes=()):
        """Records a "wallet" event on the user's feed, in the Event JSON form (the id is the
        row's), in one transaction after the statements `changes` that the event reports."""
        record = {
            "action": action, "changes": None, "clientAppName": self.headers.get("X-Zelto-App-Name"),
            "containerExpiredAt": None, "containerId": None, "containerModifiedAt": None,
            "containerType": None, "date": utcnow().isoformat(), "relatedUserId": related_user_id,
            "type": "wallet",
        }
        self.server.store.transaction([*changes, (
            "INSERT INTO events (user_id, record, type, action) VALUES (?, ?, ?, ?)",
            (user_id, json.dumps(record), "wallet", action))])

    def fetch_wallet(self):
        user_id = self.user_param()
        wallet, _ = self.existing_user(user_id)
        if wallet is None:
            raise Refused(404, "no wallet stored")
        self.record_event(user_id, "accessed")
        return {"wallet": base64.b64encode(wallet).decode()}

    def store_wallet(self, require_existing=False):
        data = self.param("wallet", self.body)
        wallet = b64decode(data, "wallet")
        reminder = self.body.get("reminder")
        if reminder is not None and not isinstance(reminder, str):
            raise Refused(400, "reminder must be text")
        if reminder is not None:
            try:
                reminder.encode("utf-8")
            except UnicodeEncodeError:  # a lone surrogate from a JSON escape
                raise Refused(400, "reminder is not valid text")
        old, old_reminder = self.existing_user(self.user_id)
        if "reminder" not in self.body:  # a wallet stored without a reminder keeps the one there is
            reminder = old_reminder
        if require_existing and old is None:
            raise Refused(404, "no wallet stored")
        self.record_event(self.user_id, "updated", changes=[
            ("UPDATE users SET wallet = ?, reminder = ? WHERE id = ?", (wallet, reminder, self.user_id))])
        return {"stored": True}

    def change_credentials(self):
        return self.store_wallet(require_existing=True)

    def reminder(self):
        user_id = self.user_param()
        _, reminder = self.existing_user(user_id)
        self.record_event(user_id, "accessed")
        return {"reminder": reminder}

    def public_keys(self):
        user_id = self.user_param()
        self.existing_user(user_id)
        rows = self.server.store.query(
            "SELECT key_type, idx, active, pub_key FROM keys WHERE user_id = ? ORDER BY key_type, idx",
            (user_id,))
        self.record_event(user_id, "accessed", self.user_id)
        return {"keys": [{"keyType": t, "index": i, "active": bool(a), "pubKey": p, "userId": user_id}
                         for t, i, a, p in rows]}

    def delete_user(self):
        if self.user_param() != self.user_id:
            raise Refused(403, "a user can only delete itself")
        self.server.store.transaction([
            ("DELETE FROM events WHERE user_id = ?", (self.user_id,)),
            ("DELETE FROM challenges WHERE user_id = ?", (self.user_id,)),
            ("DELETE FROM users WHERE id = ?", (self.user_id,)),
        ])
        return {"deleted": True}

    def events(self):
        kind = self.param("type")
        stored_type = {"keysFile": "wallet", "container": "container"}.get(kind)
        if stored_type is None:
            raise Refused(400, "unknown event type")
        start = integer(self.query.get("start") or 0, "start")
        sql = "SELECT event_id, record FROM events WHERE user_id = ? AND type = ? AND event_id > ?"
        args = [self.user_id, stored_type, start]
        action = self.query.get("action")
        if action is not None:
            if action not in ACTIONS:
                raise Refused(400, "unknown action")
            sql += " AND action = ?"
            args.append(action)
        for name, column in (("containerId", "container_id"), ("containerType", "container_type")):
            if self.query.get(name):
                sql += " AND %s = ?" % column
                args.append(self.query[name])
        sql += " ORDER BY event_id LIMIT ?"
        args.append(self.server.page_size + 1)
        rows = self.server.store.query(sql, args)
        page = []
        for event_id, record in rows[:self.server.page_size]:
            record = json.loads(record)
            record["eventId"] = event_id
            page.append(record)
        return {"events": page, "hasMore": len(rows) > self.server.page_size}


ROUTES = {
    ("GET", "time"): (Handler.time, False),
    ("GET", "login"): (Handler.login, False),
    ("POST", "users"): (Handler.register, False),
    ("GET", "wallet"): (Handler.fetch_wallet, False),
    ("GET", "reminder"): (Handler.reminder, False),
    ("PUT", "wallet"): (Handler.store_wallet, True),
    ("POST", "credentials"): (Handler.change_credentials, True),
    ("GET", "keys"): (Handler.public_keys, True),
    ("DELETE", "users"): (Handler.delete_user, True),
    ("GET", "events"): (Handler.events, True),
}
