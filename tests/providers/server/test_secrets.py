"""No secret of ours leaves the library in a log record of any logger (urllib3's included) or in an
error: the login's signature, the signed credential, the API key, tokens, wallets, a store's
password and the query of pre-signed URLs, in any encoded form, anywhere in an error's message,
arguments, attributes, chain and the frames of the libraries it went through. Each row is one
failure and checks its own error; it sets up only the fixtures it uses."""
import base64
import ctypes
import errno
import http
import json
import logging
import pathlib
import pickle
import subprocess
import sys
import time
import traceback
import types
import urllib.parse
import uuid

import arrow
import pytest
import requests
import urllib3
import urllib3.util.connection

import zelto.providers.server

from zelto.crypto.keys import AuthKey, DerivationKey
from zelto.providers.server import aws
from zelto.providers.server.client import ServerError

from server_support import API_KEY
from site_support import as_library_code, closed_port, json_reply

SIGNATURE = "5e8d0c1f2a3b4c5d6e7f80912a3b4c5d6e7f80912a3b4c5d6e7f80912a3b4c5d"
CREDENTIAL = "AKIAZELTOEXAMPLE/20200101/us-east-1/s3/aws4_request"
SESSION_TOKEN = "FwoGZXIvYXdzEXAMPLE+session/token=="
PRESIGNED = ("?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s&X-Amz-Date=20200101T000000Z"
             "&X-Amz-Expires=900&X-Amz-Security-Token=%s&X-Amz-SignedHeaders=host&X-Amz-Signature=%s") % (
    requests.utils.quote(CREDENTIAL, safe=""), requests.utils.quote(SESSION_TOKEN, safe=""), SIGNATURE)
WALLET_TEXT = base64.b64encode(b"the new wallet, encrypted under the new password" * 2).decode()
STORE_PASSWORD = "pa55w0rd-of-the-store"
NUMERIC_API_KEY = 123456789012345678
HTML = b"<html><body>The service is down for maintenance.</body></html>"
SAS_SIGNATURE = "mZq3bX0pY8dLk2vR7sT1uW4eH6jN9cF5aG0oI3yB8xE%3D"
SAS_QUERY = "sv=2021-06-08&ss=b&srt=o&sp=rw&se=2030-01-01T00%3A00%3A00Z&sig=" + SAS_SIGNATURE
AUTHORIZATION_QUERY = "Authorization=Bearer%20eyJhbGciOiJIUzI1NiJ9.c3RvcmUtdG9rZW4.Zm9vYmFyYmF6"
AT_PASSWORD = "pa55@w0rd-of-the-store"
UNICODE_API_KEY = "test-key-\u20acuro-" + uuid.uuid4().hex
LOGIN_TOKEN = "login-token-" + uuid.uuid4().hex
# A query member that the store reads percent-decoded ("%2F" a solidus, "+" kept as it is).
QUOTED_SIG = "ab+cd%2Fefgh1234"
# Where a store redirects to: another pre-signed URL, of the same kind or another.
REDIRECT_SIGNATURE = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9"
REDIRECT_SAS_SIGNATURE = "Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2Jh1Gf0Ed%2Bcb%3D"
# Passwords that the HTTP library encodes again before it sends them, and one holding a raw "#",
# which ends a URL's authority for its parser: the part before it shows as a host and port.
REENCODED_PASSWORDS = ["P\u00e4$$word!-of-the-store", "s3cret pass!", "p%c3%a4ss!word-of-the-store"]
HASH_PASSWORD = "Pa55#w0rd-of-the-server"
# A password whose piece before its "#" reads as a port: the parser sends the request to the user's
# name as a host, the rest of the password its fragment.
PORT_PASSWORD = "1234#rest-of-the-server-password"
# A password holding ":": the user information ends at its first colon.
COLON_PASSWORD = "s3cret-head:tail-of-it"
# A reminder holding quotes, and a token sent as a query pair given as a list.
QUOTED_REMINDER = 'say "sesame" then the-old-oak-by-the-river'
PAIR_TOKEN = "pair-token-" + uuid.uuid4().hex
# A Base64 password holds "/": a URL parser ends the authority there, and shows "reader:ab" as the
# host and port it refuses, the rest as a path.
SLASH_PASSWORD = "ab/cdPassw0rd+of/the=server"
# A query value that is no UTF-8 once decoded, and a token after it.
ODD_QUERY_TOKEN = "query-token-" + uuid.uuid4().hex
ODD_REPLY_TOKEN = "reply-token-" + uuid.uuid4().hex
# Characters that a repr and JSON escape each their own way: blanks, separators, format, control
# and private characters that a repr escapes (as \x, \u or \U), characters beyond the basic plane
# (a surrogate pair in ASCII JSON), quotes, a backslash, control characters.
ODD_CHARACTERS_TOKEN = ("tok\u00a0\u200b\U0001F600\u00e9'\"\\\x7f\x0b\x85\u2028\ue000\U000E0001/-"
                        + uuid.uuid4().hex)
# Tokens that a repr or JSON escapes for their last character alone, beyond ASCII, and one for a
# backslash alone.
LAST_CHARACTER_TOKENS = {"e-acute": "token-%s\u00e9" % uuid.uuid4().hex,
                         "no-break-space": "token-%s\u00a0" % uuid.uuid4().hex}
BACKSLASH_TOKEN = "back\\slash-token-" + uuid.uuid4().hex
# Where a store redirects to, quoted on its own in the final refusal.
QUOTED_REDIRECT_SIGNATURE = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0"


def sent_password(password):
    """A URL's password as the HTTP library sends it."""
    url = requests.Request("GET", "http://reader:%s@127.0.0.1/" % password).prepare().url
    return url[len("http://reader:"):url.rindex("@")]



SECRETS = {"api key": API_KEY, "signature": SIGNATURE, "credential": CREDENTIAL, "session token": SESSION_TOKEN,
           "wallet": WALLET_TEXT, "store password": STORE_PASSWORD, "numeric api key": str(NUMERIC_API_KEY),
           "sas signature": SAS_SIGNATURE, "sas query": SAS_QUERY, "authorization query": AUTHORIZATION_QUERY,
           "authorization value": AUTHORIZATION_QUERY.split("=", 1)[1], "password with @": AT_PASSWORD,
           "password after @": AT_PASSWORD.split("@", 1)[1], "unicode api key": UNICODE_API_KEY,
           "login token": LOGIN_TOKEN, "quoted sig": QUOTED_SIG, "redirect signature": REDIRECT_SIGNATURE,
           "redirect sas signature": REDIRECT_SAS_SIGNATURE, "password with #": HASH_PASSWORD,
           "password before #": HASH_PASSWORD.split("#")[0], "password with :": COLON_PASSWORD,
           "password before :": COLON_PASSWORD.split(":")[0], "password after :": COLON_PASSWORD.split(":")[1],
           "reminder after its quotes": QUOTED_REMINDER.rsplit(" ", 1)[1], "pair token": PAIR_TOKEN,
           "password with /": SLASH_PASSWORD,
           "user and password before /": "reader:" + SLASH_PASSWORD.split("/")[0],
           **{"password piece %d after /" % n: piece for n, piece in enumerate(SLASH_PASSWORD.split("/")[1:])},
           "token after an odd query value": ODD_QUERY_TOKEN, "token after an odd reply value": ODD_REPLY_TOKEN,
           "redirect signature quoted alone": QUOTED_REDIRECT_SIGNATURE, "odd characters token": ODD_CHARACTERS_TOKEN,
           "password with # after a port": PORT_PASSWORD, "password after a port and #": PORT_PASSWORD.split("#")[1],
           "token holding a backslash": BACKSLASH_TOKEN,
           **{"token ending in %s" % name: token for name, token in LAST_CHARACTER_TOKENS.items()}}
SECRETS.update(("password %d" % n, password) for n, password in enumerate(REENCODED_PASSWORDS))
SECRETS.update(("password %d as sent" % n, sent_password(password)) for n, password in enumerate(REENCODED_PASSWORDS))


def time_reply(request):
    return json_reply(200, {"time": arrow.utcnow().isoformat()})


def logged_in_at(env, site):
    """Logs the user in at the development server, then aims the client at `site`."""
    env.server.session.authenticate(env.server.client, env.registered)
    env.monkeypatch.setattr(env.server.client, "server_url", site.url)


def gone_before_login(env):
    """The server answers "time" and is gone when "login" is sent."""
    client, dead = env.server.client, "http://127.0.0.1:%d/" % closed_port()

    class GoneBeforeLogin:
        def get(self, path, **kwargs):
            if path == "login":
                env.monkeypatch.setattr(client, "server_url", dead)
            return client.get(path, **kwargs)

    with pytest.raises(requests.ConnectionError) as raised:
        env.server.session.authenticate(GoneBeforeLogin(), env.registered)
    return raised.value, "verification=********"


def signed_request_to_a_dead_server(env):
    dead = "http://127.0.0.1:%d/" % closed_port()
    logged_in_at(env, types.SimpleNamespace(url=dead))
    with pytest.raises(requests.ConnectionError) as raised:
        env.server.client.get("events", params={"type": "keysFile", "start": 0})
    assert raised.value.request.url.startswith(dead + "events?")
    return raised.value, "Max retries exceeded"


def presigned_object_not_found(env):
    aws.put(env.nginx.url + "presigned/blob" + PRESIGNED, b"0123456789")
    assert aws.get(env.nginx.url + "presigned/blob" + PRESIGNED, 2, 5).content == b"2345"
    with pytest.raises(requests.HTTPError) as raised:
        aws.get(env.nginx.url + "absent/blob" + PRESIGNED)
    assert raised.value.response.status_code == 404
    return raised.value, "404 Client Error: Not Found"


def store_refuses_quoting(headers, body):
    """The store refuses a pre-signed upload with a reply that quotes the URL's credential."""

    def scenario(env):
        env.site.replies = [(403, headers, body)]
        with pytest.raises(requests.HTTPError) as raised:
            aws.put(env.site.url + "blob" + PRESIGNED, b"x")
        # The reply keeps its body, masked.
        assert raised.value.response.status_code == 403 and body[:7] in raised.value.response.content
        return raised.value, "403 Client Error"

    return scenario


def secret_only_on_a_chained_error(env):
    def send(self, request, **kwargs):
        try:
            raise OSError("refused %s with %s" % (request.headers["Authorization"], request.headers["X-Zelto-Api-Key"]))
        except OSError:
            raise requests.ConnectionError("connection reset by peer")

    class Adapter(requests.adapters.HTTPAdapter):
        pass

    Adapter.send = as_library_code(send)  # raised as the HTTP library raises
    env.server.session.authenticate(env.server.client, env.registered)
    env.monkeypatch.setitem(env.server.session.adapters, "http://", Adapter())
    with pytest.raises(requests.ConnectionError) as raised:
        env.server.client.get("events", params={"type": "container", "start": 0})
    assert raised.value.__context__.args == ("refused Basic ******** with ********",)
    return raised.value, "connection reset by peer"


def os_error_naming_the_url(env):
    """The HTTP library fails with an OSError whose file name is the URL it was sending to."""

    def send(self, request, **kwargs):
        raise OSError(errno.ECONNREFUSED, "Connection refused", request.url)

    env.monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", as_library_code(send, "requests"))
    with pytest.raises(OSError) as raised:
        aws.get("http://127.0.0.1:%d/blob%s" % (closed_port(), PRESIGNED))
    assert raised.value.filename.startswith("http://127.0.0.1:")
    return raised.value, "[Errno %d] Connection refused" % errno.ECONNREFUSED


# The calls of the rows that differ only in the reply they get: each prepares the client and the
# site, and gives the call. A 200 is decoded by the session; another 2xx by the provider, which
# reads its own replies.
def login_call(env):
    user = env.registered  # at the development server, before the client is aimed at the site
    env.monkeypatch.setattr(env.server.client, "server_url", env.site.url)
    env.site.replies.append(time_reply)
    return lambda: env.server.session.authenticate(env.server.client, user)


def signed_call(method, path, **kwargs):
    def prepare(env):
        logged_in_at(env, env.site)
        return lambda: getattr(env.server.client, method)(path, **kwargs)

    return prepare


def provider_call(operation):
    def prepare(env):
        from zelto.providers import _provider

        provider = _provider.Provider()
        provider.initialize(API_KEY, app_name="tests", server_url=env.site.url, root_dir=str(env.tmp_path), timeout=4)
        return {"users": lambda: provider.user.create(signing_key=AuthKey(), derivation_key=DerivationKey()),
                "reminder": lambda: provider.user.get_backup_reminder(user_id=uuid.uuid4())}[operation]

    return prepare


def reply_not_json(prepare, status=200):
    """A `status` page that is no JSON and quotes the request's API key, where the server's reply to
    the call that `prepare` gives should be JSON."""

    def scenario(env):
        call = prepare(env)
        env.site.replies.append(lambda request: (status, {"Content-Type": "text/html"},
                                                 HTML + b"<!-- for " + request.headers["X-Zelto-Api-Key"].encode()
                                                 + b" -->"))
        with pytest.raises(requests.exceptions.JSONDecodeError) as raised:
            call()
        return raised.value, "Expecting value"

    return scenario


def signed_request_refused(env, reply):
    """The ServerError of a signed "events" request that the site answers with `reply`."""
    logged_in_at(env, env.site)
    env.site.replies = [reply]
    with pytest.raises(ServerError) as raised:
        env.server.client.get("events", params={"type": "container", "start": 0})
    return raised.value


def proxy_error_quotes_the_credential(env):
    error = signed_request_refused(env, lambda request: json_reply(502, {
        "error": "upstream refused Authorization: %s (key %s)" % (request.headers["Authorization"],
                                                                  request.headers["X-Zelto-Api-Key"])}))
    return error, "GET events was refused with status 502 Bad Gateway: upstream refused Authorization: ********"


def refusal_echoes_the_login_query(env):
    site, client, user = env.site, env.server.client, env.registered
    env.monkeypatch.setattr(client, "server_url", site.url)
    site.replies = [time_reply, lambda request: json_reply(400, {"error": "malformed request " + request.path})]
    with pytest.raises(ServerError) as raised:
        env.server.session.authenticate(client, user)
    return raised.value, "&verification=********"


def store_url_with_a_password(password):
    """A store URL with a password, which the HTTP library takes up to the last "@"."""

    def scenario(env):
        env.site.replies = [(404, {}, b"no such object")]
        url = env.site.url.replace("http://", "http://reader:%s@" % password) + "absent"
        with pytest.raises(requests.HTTPError) as raised:
            aws.get(url)
        return raised.value, "for url: http://reader:********@127.0.0.1:"

    return scenario


def store_refuses_quoting_its_password(password, quoted="json", before=""):
    """A store URL with a password, given after the blanks `before` (which the HTTP library strips);
    the store refuses the upload quoting the password: in JSON, escaped as JSON writers escape text
    by default (every character beyond ASCII as a \\u escape), or as the Basic credential it was sent,
    in Latin-1, shown as Python shows bytes ("bytes": b'reader:P\\xe4...')."""

    def scenario(env):
        if quoted == "json":
            env.site.replies = [json_reply(403, {"error": "wrong password %s for reader" % password})]
        else:
            credential = repr(b"reader:" + password.encode("latin-1")).encode()
            env.site.replies = [(403, {"Content-Type": "text/plain"}, b"wrong password in %s" % credential)]
        url = before + env.site.url.replace("http://", "http://reader:%s@" % password) + "blob"
        with pytest.raises(requests.HTTPError) as raised:
            aws.put(url, b"x")
        assert b"wrong password" in raised.value.response.content
        return raised.value, "403 Client Error: Forbidden for url: http://reader:********@127.0.0.1:"

    return scenario


def query_pairs_given_as_lists(env):
    """Query parameters given as [name, value] lists: the request line and the error alike lose the
    token's value."""
    logged_in_at(env, env.site)
    env.site.replies = [(404, {}, b"")]
    with pytest.raises(ServerError) as raised:
        env.server.client.get("events", params=[["token", PAIR_TOKEN], ["n", "1"]])
    shown = [r.getMessage() for r in env.records() if r.name == "zelto.providers.server.session"]
    assert any("[['token', '********'], ['n', '1']]" in line for line in shown)  # the request line
    return raised.value, "GET events was refused with status 404"


def api_key_of_another_type(env):
    env.server.session.initialize(NUMERIC_API_KEY, env.server.url, "tests")
    with pytest.raises(requests.exceptions.InvalidHeader) as raised:
        env.server.client.get("time", auth=False)
    return raised.value, "X-Zelto-Api-Key"


def api_key_refused_as_a_header(api_key):
    """An API key that the HTTP library refuses as a header value (read from a file with its line
    end, or with a control character before it): its error shows the value as a repr."""

    def scenario(env):
        env.server.session.initialize(api_key, env.server.url, "tests")
        with pytest.raises(requests.exceptions.InvalidHeader) as raised:
            env.server.client.get("time", auth=False)
        return raised.value, "in header value: '********'"

    return scenario


def api_key_that_is_not_latin_1(env):
    env.server.session.initialize(UNICODE_API_KEY, env.server.url, "tests")
    with pytest.raises(UnicodeEncodeError) as raised:
        env.server.client.get("time", auth=False)
    error = raised.value
    # Masked character for character: the positions still point at what could not be encoded.
    assert len(error.object) == len(UNICODE_API_KEY) and error.object[error.start:error.end] == "*"
    assert error.args[1] is error.object
    return error, "can't encode character"


def store_query_of_another_kind(query, answer):
    """A pre-signed URL of another store, whose query's members have names of their own. The store
    is not there ("refused"), or refuses the upload quoting its path as sent ("echoed") or as it
    read it, percent-decoded ("decoded")."""

    def scenario(env):
        if answer == "refused":
            url = "http://127.0.0.1:%d/blob?%s" % (closed_port(), query)
            with pytest.raises(requests.ConnectionError) as raised:
                aws.get(url, 0, 9)
            return raised.value, "Max retries exceeded"
        quoted = {"echoed": lambda path: path, "decoded": urllib.parse.unquote}[answer]
        env.site.replies = [lambda request: (403, {"X-Echo": quoted(request.path)}, (
            "<Error>AuthenticationFailed for %s</Error>" % quoted(request.path)).encode())]
        with pytest.raises(requests.HTTPError) as raised:
            aws.put(env.site.url + "blob?" + query, b"x")
        return raised.value, "403 Client Error"

    return scenario


def redirect_to_a_port_out_of_range(env):
    """The store redirects to a URL that the URL parser refuses, with the signature in its query."""
    env.site.replies = [(302, {"Location": "http://127.0.0.1:99999/blob" + PRESIGNED}, b"")]
    with pytest.raises(ValueError) as raised:
        aws.get(env.site.url + "blob" + PRESIGNED)
    return raised.value, "Port out of range"


def server_url_with_a_password(env):
    site = env.site
    url = site.url.replace("http://", "http://reader:%s@" % AT_PASSWORD)
    env.monkeypatch.setattr(env.server.client, "server_url", url)
    site.replies = [(404, {}, b"")]
    with pytest.raises(ServerError) as raised:
        env.server.client.get("events", params={"type": "container", "start": 0}, auth=False)
    assert "reader:********@" in "\n".join(r.getMessage() for r in env.records())  # the request line
    return raised.value, "GET events was refused with status 404"


def nested_wallet_echoed(env):
    logged_in_at(env, env.site)
    env.site.replies = [lambda request: json_reply(502, {"error": "bad body " + request.body.decode()})]
    with pytest.raises(ServerError) as raised:
        env.server.client.post("credentials", json={"wallet": {"data": WALLET_TEXT}, "reminder": None})
    return raised.value, "was refused with status 502"


def credential_echoed_decoded(env):
    """The server quotes the Basic credential's parts decoded: the token, the signature."""

    def echo(request):
        user, password = base64.b64decode(request.headers["Authorization"][len("Basic "):]).split(b":", 1)
        token = user.split(b",")[0]
        return json_reply(401, {"error": "token %s signed %s" % (token.decode(), password.decode())})

    return signed_request_refused(env, echo), "was refused with status 401"


def wallet_call(env):
    env.monkeypatch.setattr(env.server.client, "server_url", env.site.url)
    return lambda: env.server.client.get("wallet", params={"userId": str(uuid.uuid4())}, auth=False)


def reply_cut_short(prepare, body, shown):
    """A JSON reply cut short inside its secret member: the decoder's error keeps the text it read,
    which must show the secret masked (`shown`)."""

    def scenario(env):
        call = prepare(env)
        env.site.replies.append(json_reply(200, body))
        with pytest.raises(requests.exceptions.JSONDecodeError) as raised:
            call()
        assert raised.value.doc.startswith(shown)
        return raised.value, "Unterminated string"

    return scenario


class Place:
    """A URL object: its text is the URL, which the HTTP library takes as it takes a text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def store_url_given_as(kind):
    """A pre-signed URL given as a URL object or as bytes: the store refuses the download, and the
    transfer's DEBUG lines show the URL without its query."""

    def scenario(env):
        url = env.site.url + "blob" + PRESIGNED
        given = Place(url) if kind == "object" else url.encode()
        aws.put(given, b"x")
        env.site.replies = [(403, {}, b"denied")]
        with pytest.raises(requests.HTTPError) as raised:
            aws.get(given)
        lines = [r.getMessage() for r in env.records() if r.name == "zelto.providers.server.aws"]
        assert lines == ["PUTing data to " + env.site.url + "blob",
                         "GETing data from %sblob, headers: None" % env.site.url]
        return raised.value, "403 Client Error: Forbidden for url: %sblob?********" % env.site.url

    return scenario


def store_redirects_to(query):
    """The store redirects the download to another pre-signed URL, which refuses it."""

    def scenario(env):
        env.site.replies = [(302, {"Location": env.site.url + "moved?" + query}, b""), (403, {}, b"denied")]
        with pytest.raises(requests.HTTPError) as raised:
            aws.get(env.site.url + "blob" + PRESIGNED)
        return raised.value, "403 Client Error: Forbidden for url: %smoved?********" % env.site.url

    return scenario


def server_url_with_a_password_unreachable(password):
    """The server URL holds a password that the HTTP library sends encoded again; the server is
    not there."""

    def scenario(env):
        url = "http://reader:%s@127.0.0.1:%d/" % (password, closed_port())
        env.monkeypatch.setattr(env.server.client, "server_url", url)
        with pytest.raises(requests.ConnectionError) as raised:
            env.server.client.get("events", params={"type": "container", "start": 0}, auth=False)
        assert raised.value.request.url.startswith("http://reader:********@127.0.0.1:")
        return raised.value, "Max retries exceeded"

    return scenario


def refuse_connections(env):
    """Nothing takes a connection, whatever the host: the HTTP library fails as it does for a host
    where nobody listens, without looking the host up."""

    def create_connection(address, *args, **kwargs):
        raise ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused")

    env.monkeypatch.setattr(urllib3.util.connection, "create_connection", as_library_code(create_connection))


def url_with_a_raw_hash_in_its_password(where, password=HASH_PASSWORD):
    """A password with a raw "#", which ends the URL's authority for its parser: the URL is refused
    (the piece before the "#" is no port), or sent to the user's name as a host at the port that
    piece reads as, the rest of the password a fragment. No line or error shows the password."""

    def scenario(env):
        if where == "server":
            url = "http://reader:%s@127.0.0.1:%d/" % (password, closed_port())
            env.monkeypatch.setattr(env.server.client, "server_url", url)
            call = lambda: env.server.client.get("time", auth=False)  # noqa: E731
        else:
            url = "http://reader:%s@127.0.0.1:%d/blob" % (password, closed_port())
            call = lambda: aws.get(url)  # noqa: E731
        port = password.split("#")[0].isdigit()
        if port:
            refuse_connections(env)
        with pytest.raises(requests.ConnectionError if port else requests.exceptions.InvalidURL) as raised:
            call()
        assert "reader:********@127.0.0.1:" in "\n".join(r.getMessage() for r in env.records())  # the DEBUG line
        return raised.value, ("HTTPConnectionPool(host='reader', port=********): Max retries exceeded" if port
                              else "is not a valid host or port")

    return scenario


def server_at_an_ipv6_host(env):
    """The server URL names an IPv6 host without a port, and a path holding "@"; nothing takes the
    connection. The host's colons part no user from a password: the error and the DEBUG line show
    the host and the path as they are."""
    url = "http://[::1]/users/alice@example.com/"
    env.monkeypatch.setattr(env.server.client, "server_url", url)
    refuse_connections(env)
    with pytest.raises(requests.ConnectionError) as raised:
        env.server.client.get("time", auth=False)
    assert raised.value.request.url == url + "time"
    assert any(url + "time" in r.getMessage() for r in env.records() if r.name.startswith("zelto."))
    return raised.value, ("HTTPConnectionPool(host='::1', port=80): Max retries exceeded with url: "
                          "/users/alice@example.com/time (Caused by NewConnectionError(")


def url_read_whole(where, url, password):
    """A URL whose password the HTTP library cannot read as it was meant: one holding "/" (refused as
    a host and port), or a URL without a scheme or scheme-relative (no connection adapter). Its text
    shows in the error and in the DEBUG line of the call."""

    def scenario(env):
        port = closed_port()
        given = url.format(password=password, port=port)
        if where == "server":
            env.monkeypatch.setattr(env.server.client, "server_url", given)
            call = lambda: env.server.client.get("time", auth=False)  # noqa: E731
        else:
            call = lambda: aws.get(given + "blob")  # noqa: E731
        with pytest.raises((requests.exceptions.InvalidURL, requests.exceptions.InvalidSchema,
                            requests.exceptions.MissingSchema)) as raised:
            call()
        lines = [r.getMessage() for r in env.records() if r.name.startswith("zelto.")]
        assert any(":********@127.0.0.1:%d/" % port in line for line in lines), lines  # the DEBUG line
        if "://" in url:
            # What the parser refuses as a host and port is the user and the password's head
            # ("reader:ab"): checked whole, as the leak scan passes over pieces under 4 characters.
            assert str(raised.value) == "Failed to parse: '********' is not a valid host or port"
        return raised.value, "is not a valid host or port" if "://" in url else "No connection adapters were found"

    return scenario


def odd_value_before_a_secret(where, odd):
    """A value that cannot be read as text (a query value that decodes to no UTF-8, a reply's secret
    member holding bytes that are no UTF-8: a stray byte, a lone surrogate) comes before a token: the
    token is gathered all the same."""

    def scenario(env):
        if where == "query":
            env.monkeypatch.setattr(env.server.client, "server_url", "http://127.0.0.1:%d/" % closed_port())
            with pytest.raises(requests.ConnectionError) as raised:
                env.server.client.get("x?signature=%s&token=%s" % (odd, ODD_QUERY_TOKEN), auth=False)
            return raised.value, "Max retries exceeded"
        body = b'{"signature": "%s", "token": "%s", "error": "token %s is not valid here"}' % (
            odd, ODD_REPLY_TOKEN.encode(), ODD_REPLY_TOKEN.encode())
        error = signed_request_refused(env, (400, {"Content-Type": "application/json"}, body))
        return error, "GET events was refused with status 400"

    return scenario


# How an echo writes what it quotes: as JSON, with ensure_ascii or without, or as a Python repr.
ECHO_WRITERS = {"json-ascii": json.dumps, "json": lambda value: json.dumps(value, ensure_ascii=False), "repr": repr}


def token_echoed(token, writer):
    """A page that is no JSON quotes the call's token in a piece of JSON or of a repr (see
    ECHO_WRITERS): the decoder's error keeps the page."""
    write = ECHO_WRITERS[writer]

    def scenario(env):
        echo = write({"echo": token}).encode()
        logged_in_at(env, env.site)
        env.site.replies = [(200, {"Content-Type": "text/html; charset=utf-8"}, b"<html>" + echo)]
        with pytest.raises(requests.exceptions.JSONDecodeError) as raised:
            env.server.client.get("events", params={"type": "container", "token": token})
        assert raised.value.doc.startswith("<html>" + write({"echo": "********"}))
        return raised.value, "Expecting value"

    return scenario


def store_redirects_to_a_url_quoted_in_the_refusal(env):
    """The store redirects the download to a second pre-signed URL, whose refusal quotes that URL's
    signature on its own."""
    query = PRESIGNED.replace(SIGNATURE, QUOTED_REDIRECT_SIGNATURE)
    env.site.replies = [(302, {"Location": env.site.url + "moved" + query}, b""),
                        (403, {}, b"<Error><SignatureProvided>%s</SignatureProvided></Error>"
                         % QUOTED_REDIRECT_SIGNATURE.encode())]
    with pytest.raises(requests.HTTPError) as raised:
        aws.get(env.site.url + "blob" + PRESIGNED)
    assert b"<SignatureProvided>********</SignatureProvided>" in raised.value.response.content
    return raised.value, "403 Client Error: Forbidden for url: %smoved?********" % env.site.url


def reply_cut_in_its_chunk(prepare, body, fault):
    """A reply sent in chunks breaks off: its one chunk announced whole and cut 20 bytes short
    ("cut-chunk"), or announced as chunked and sent plain ("unchunked"). The HTTP library's error
    holds what was read."""

    def scenario(env):
        call = prepare(env)
        env.site.replies.append((200, {"Content-Type": "application/json"}, body, fault))
        with pytest.raises(requests.exceptions.ChunkedEncodingError) as raised:
            call()
        return raised.value, "Connection broken"

    return scenario


LOGIN_REPLY = b'{"token": "%s", "expiration": "2030-01-01T00:00:00+00:00"}' % LOGIN_TOKEN.encode()
WALLET_REPLY = b'{"wallet": {"data": "%s", "version": 1}, "reminder": "the lighthouse"}' % WALLET_TEXT.encode()


SCENARIOS = [
    pytest.param(gone_before_login, id="gone-before-login"),
    pytest.param(signed_request_to_a_dead_server, id="dead-server"),
    pytest.param(presigned_object_not_found, id="presigned-404"),
    pytest.param(store_refuses_quoting({"X-Echo": SESSION_TOKEN}, (
        "<Error><SignatureProvided>%s</SignatureProvided><CanonicalRequest>GET /blob %s</CanonicalRequest>"
        "</Error>" % (SIGNATURE, PRESIGNED)).encode()), id="store-quotes-signature"),
    # A JSON writer that escapes the solidus.
    pytest.param(store_refuses_quoting({"Content-Type": "application/json"}, (
        '{"error": "bad credential %s"}' % CREDENTIAL.replace("/", "\\/")).encode()), id="store-quotes-credential"),
    pytest.param(secret_only_on_a_chained_error, id="chained-only"),
    pytest.param(os_error_naming_the_url, id="os-error-filename"),
    pytest.param(reply_not_json(login_call), id="html-login"),
    pytest.param(reply_not_json(signed_call("get", "events", params={"type": "container", "start": 0})),
                 id="html-events"),
    pytest.param(reply_not_json(signed_call("get", "keys", params={"userId": str(uuid.uuid4())})), id="html-keys"),
    pytest.param(reply_not_json(signed_call("post", "credentials", json={"wallet": WALLET_TEXT, "reminder": None})),
                 id="html-credentials"),
    pytest.param(reply_not_json(provider_call("users"), 201), id="html-201-users"),
    pytest.param(reply_not_json(provider_call("reminder"), 202), id="html-202-reminder"),
    pytest.param(proxy_error_quotes_the_credential, id="proxy-502"),
    pytest.param(refusal_echoes_the_login_query, id="echoed-login-query"),
    pytest.param(store_url_with_a_password(STORE_PASSWORD), id="store-password"),
    pytest.param(api_key_of_another_type, id="numeric-api-key"),
    pytest.param(api_key_refused_as_a_header(API_KEY + "\n"), id="api-key-newline"),
    pytest.param(api_key_refused_as_a_header(API_KEY + "\r\n"), id="api-key-crlf"),
    # Its repr shows "\x0b", where JSON would write "\u000b".
    pytest.param(api_key_refused_as_a_header("\x0b" + API_KEY), id="api-key-vertical-tab"),
    pytest.param(api_key_that_is_not_latin_1, id="api-key-not-latin-1"),
    pytest.param(api_key_refused_as_a_header("\x0b" + API_KEY + ODD_CHARACTERS_TOKEN), id="api-key-odd-characters"),
    *[pytest.param(token_echoed(ODD_CHARACTERS_TOKEN, writer), id="odd-characters-echoed-" + writer)
      for writer in ("json-ascii", "json")],
    *[pytest.param(token_echoed(token, "json-ascii"), id="token-ending-in-%s-echoed-json-ascii" % name)
      for name, token in LAST_CHARACTER_TOKENS.items()],
    *[pytest.param(token_echoed(BACKSLASH_TOKEN, writer), id="backslash-token-echoed-" + writer)
      for writer in ECHO_WRITERS],
    pytest.param(store_query_of_another_kind(SAS_QUERY, "echoed"), id="sas-query-403"),
    pytest.param(store_query_of_another_kind(SAS_QUERY, "refused"), id="sas-query-refused"),
    pytest.param(store_query_of_another_kind("sp=rw&sig=" + QUOTED_SIG, "decoded"), id="sig-quoted-decoded"),
    pytest.param(store_query_of_another_kind(AUTHORIZATION_QUERY, "echoed"), id="authorization-query-403"),
    pytest.param(store_query_of_another_kind(AUTHORIZATION_QUERY, "refused"), id="authorization-query-refused"),
    pytest.param(redirect_to_a_port_out_of_range, id="redirect-port-out-of-range"),
    pytest.param(store_url_with_a_password(AT_PASSWORD), id="store-password-with-at"),
    pytest.param(store_url_with_a_password(COLON_PASSWORD), id="store-password-with-colon"),
    pytest.param(store_refuses_quoting_its_password(REENCODED_PASSWORDS[0]), id="store-quotes-password-as-json"),
    pytest.param(store_refuses_quoting_its_password(REENCODED_PASSWORDS[0], "bytes"),
                 id="store-quotes-credential-as-bytes"),
    pytest.param(store_refuses_quoting_its_password(REENCODED_PASSWORDS[0], before=" \u00a0"),
                 id="store-quotes-password-of-a-url-after-blanks"),
    pytest.param(query_pairs_given_as_lists, id="query-pairs-as-lists"),
    pytest.param(server_url_with_a_password, id="server-url-password"),
    pytest.param(nested_wallet_echoed, id="nested-wallet-echoed"),
    pytest.param(credential_echoed_decoded, id="credential-echoed-decoded"),
    pytest.param(reply_cut_short(login_call, b'{"token": "%s", "expira' % LOGIN_TOKEN.encode(), '{"token": "********"'),
                 id="login-reply-cut-short"),
    # The wallet lies in an object under the secret member.
    pytest.param(reply_cut_short(wallet_call, b'{"wallet": {"data": "%s", "ver' % WALLET_TEXT.encode(),
                                 '{"wallet": ********'), id="wallet-reply-cut-short"),
    # A writer that puts a blank before the colon.
    pytest.param(reply_cut_short(login_call, b'{"token" : "%s", "expira' % LOGIN_TOKEN.encode(),
                                 '{"token" : "********"'), id="login-reply-blank-before-colon"),
    # Inside the object, a text holding an escaped quote and a closing brace.
    pytest.param(reply_cut_short(wallet_call, b'{"wallet": {"note": "say \\"}\\" then", "data": "%s", "ver'
                                 % WALLET_TEXT.encode(), '{"wallet": ********'), id="wallet-reply-escaped-brace"),
    # An error text quoting a reply as escaped JSON: the reminder's own quotes are escaped twice.
    pytest.param(reply_cut_short(login_call, json.dumps({"error": "upstream said " + json.dumps(
        {"reminder": QUOTED_REMINDER, "userId": "u"})}).encode()[:-8],
        '{"error": "upstream said {\\"reminder\\": \\"********\\", \\"userId'),
        id="reminder-quoted-in-an-error-cut-short"),
    pytest.param(store_url_given_as("object"), id="url-object"),
    pytest.param(store_url_given_as("bytes"), id="url-bytes"),
    pytest.param(store_redirects_to(PRESIGNED.replace(SIGNATURE, REDIRECT_SIGNATURE)[1:]), id="redirect-presigned"),
    pytest.param(store_redirects_to("sv=2021-06-08&sp=r&sig=" + REDIRECT_SAS_SIGNATURE), id="redirect-sas"),
    *[pytest.param(store_url_with_a_password(password), id="store-password-sent-encoded-%d" % n)
      for n, password in enumerate(REENCODED_PASSWORDS)],
    *[pytest.param(server_url_with_a_password_unreachable(password), id="server-password-sent-encoded-%d" % n)
      for n, password in enumerate(REENCODED_PASSWORDS)],
    pytest.param(url_with_a_raw_hash_in_its_password("server"), id="server-password-with-hash"),
    pytest.param(url_with_a_raw_hash_in_its_password("store"), id="store-password-with-hash"),
    *[pytest.param(url_with_a_raw_hash_in_its_password(where, PORT_PASSWORD), id="%s-password-with-hash-after-a-port"
                   % where) for where in ("server", "store")],
    pytest.param(server_at_an_ipv6_host, id="server-url-ipv6-host"),
    *[pytest.param(url_read_whole(where, url, password), id="%s-url-%s" % (where, name))
      for where in ("server", "store")
      for name, url, password in [
          ("password-with-slash", "http://reader:{password}@127.0.0.1:{port}/", SLASH_PASSWORD),
          ("without-scheme", "reader:{password}@127.0.0.1:{port}/", STORE_PASSWORD),
          ("scheme-relative", "//reader:{password}@127.0.0.1:{port}/", STORE_PASSWORD),
          ("without-scheme-password-with-slash", "reader:{password}@127.0.0.1:{port}/", SLASH_PASSWORD)]],
    *[pytest.param(odd_value_before_a_secret(where, odd), id="odd-%s-value-%s-before-a-token" % (where, name))
      for where, name, odd in [("query", "no-utf-8", "%FF%FE"), ("query", "lone-surrogate", "ab%ED%A0%80"),
                               ("reply", "no-utf-8", b"\xff\xfe"), ("reply", "lone-surrogate", b"ab\xed\xa0\x80")]],
    pytest.param(store_redirects_to_a_url_quoted_in_the_refusal, id="redirect-signature-quoted-alone"),
    *[pytest.param(reply_cut_in_its_chunk(prepare, body, fault), id="%s-reply-%s" % (name, fault))
      for name, prepare, body in [("login", login_call, LOGIN_REPLY), ("wallet", wallet_call, WALLET_REPLY)]
      for fault in ("cut-chunk", "unchunked")],
]


class Uses:
    """What a row uses: each fixture is set up when the row first asks for it, so a row on a local
    site starts no development server and registers nobody, and a row on the server no site."""

    def __init__(self, request, records):
        self._request, self.records = request, records

    def __getattr__(self, name):
        value = self._request.getfixturevalue(name)
        setattr(self, name, value)
        return value


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_no_secret_in_any_record_or_error(scenario, request, caplog, wire_secrets, leak_scan, no_waits):
    caplog.set_level(logging.DEBUG)  # every logger
    error, shown = scenario(Uses(request, lambda: caplog.records))
    assert shown in str(error)  # the error still says what failed
    secrets = dict(SECRETS)
    secrets.update(("wire secret %d" % n, v) for n, v in enumerate(wire_secrets) if len(v) >= 16)
    assert leak_scan(secrets, str(error)) == []
    assert leak_scan(secrets, error.args) == []
    assert leak_scan(secrets, *caplog.records, error) == []


# The line after "fine" is no header: the HTTP library quotes it in its warning's exception.
@pytest.mark.parametrize("stray_line", ["not a header line", "quoting " + SIGNATURE], ids=["plain", "signature"])
def test_a_reply_whose_headers_cannot_be_parsed_is_logged_without_the_query(store, caplog, leak_scan, stray_line):
    # The HTTP library warns with the URL it sent to, at a level that an application's log shows
    # without asking.
    store.replies = [(200, {"Connection": "close", "X-Note": "fine\r\n" + stray_line}, b"0123")]
    assert aws.get(store.url + "blob" + PRESIGNED).content == b"0123"
    [warning] = [r for r in caplog.records if r.getMessage().startswith("Failed to parse headers")]
    assert warning.name == "urllib3.connection" and "/blob?********): [MissingHeader" in warning.getMessage()
    # The traceback it carries is shown as text; the frames that held the URL are not kept.
    assert warning.exc_text.startswith("Traceback") and "HeaderParsingError" in warning.exc_text
    assert leak_scan(SECRETS, warning) == []


def test_a_transfer_leaves_the_records_of_later_requests_alone(store, caplog):
    # Once a transfer has ended, the application's own requests log their queries as they are.
    caplog.set_level(logging.DEBUG)
    store.replies = [(200, {}, b""), (200, {}, b"page two")]
    aws.put(store.url + "blob" + PRESIGNED, b"x")
    assert requests.get(store.url + "listing?page=2").content == b"page two"
    lines = [r.getMessage() for r in caplog.records if r.name == "urllib3.connectionpool"]
    assert any('"GET /listing?page=2 HTTP/1.1" 200' in line for line in lines), lines


def test_one_filter_masks_the_http_library_records():
    for name in ("urllib3.connectionpool", "urllib3.poolmanager", "urllib3.util.retry", "urllib3.connection"):
        masks = [f for f in logging.getLogger(name).filters if type(f).__name__ == "_HttpLogMask"]
        assert len(masks) == 1, name


def test_a_reply_that_quotes_the_api_key_is_logged_without_it(server, site, caplog, monkeypatch, leak_scan):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setattr(server.client, "server_url", site.url)
    site.replies = [lambda request: json_reply(200, {"time": arrow.utcnow().isoformat(), "message": (
        "request from %s accepted" % request.headers["X-Zelto-Api-Key"])})]
    server.client.get("time", auth=False)
    [line] = [r.getMessage() for r in caplog.records if r.getMessage().startswith("<Response [200]>")]
    assert "'message': 'request from ******** accepted'" in line
    assert leak_scan({"api key": API_KEY}, *caplog.records) == []


@pytest.mark.parametrize("status", [400, 200])
def test_a_reply_of_many_secrets_is_cleaned_in_time_linear_in_its_size(status, server, site, caplog, monkeypatch):
    # 64 K texts under a secret member (1.3 MB), the last of them quoted in the message: a finder
    # that scans the text once per secret, or a gathering that looks each new one up in a list,
    # takes minutes here.
    keys = ["k%015d" % n for n in range(65536)]
    monkeypatch.setattr(server.client, "server_url", site.url)
    site.replies = [json_reply(status, {"keys": keys, "error": "refused %s" % keys[-1]})]
    caplog.set_level(logging.DEBUG)
    start = time.perf_counter()
    if status == 200:
        server.client.get("keys", auth=False)
    else:
        with pytest.raises(ServerError) as raised:
            server.client.get("keys", auth=False)
    elapsed = time.perf_counter() - start
    if status == 200:
        [line] = [r.getMessage() for r in caplog.records if r.getMessage().startswith("<Response [200]>")]
        assert line.endswith("{'keys': '********', 'error': 'refused ********'}")
    else:
        assert str(raised.value).endswith("refused ********")
    assert elapsed < 10, elapsed


def test_an_api_key_given_as_a_uuid_is_sent_as_its_text(server, site, caplog, monkeypatch, leak_scan):
    key = uuid.uuid4()
    caplog.set_level(logging.DEBUG)
    server.session.initialize(key, site.url, "tests")
    monkeypatch.setattr(server.client, "server_url", site.url)
    site.replies = [time_reply]
    assert server.client.get("time", auth=False).json()["time"]
    assert site.requests[0].headers["X-Zelto-Api-Key"] == str(key) and server.session.api_key is key
    assert leak_scan({"api key": str(key)}, *caplog.records) == []


QUERIES = [
    # Every line masks by one list of secret names, failing closed: the login's key index goes with the rest.
    ("/login?userId=u&authKeyIndex=0&challenge=c&verification=MGUC%2B%2F%3D",
     "/login?userId=u&authKeyIndex=********&challenge=c&verification=********"),
    ("/o?X-Amz-Algorithm=A&X-Amz-Credential=AK%2F1&X-Amz-Date=D&X-Amz-Security-Token=T1"
     "&X-Amz-SignedHeaders=host&X-Amz-Signature=ff",
     "/o?X-Amz-Algorithm=A&X-Amz-Credential=********&X-Amz-Date=D&X-Amz-Security-Token=********"
     "&X-Amz-SignedHeaders=host&X-Amz-Signature=********"),
    ("/x?verificatioN=a&API_KEY=b&client_secret=c&Password=d&passPhrase=e&TOKEN=f",
     "/x?verificatioN=********&API_KEY=********&client_secret=********&Password=********&passPhrase=********"
     "&TOKEN=********"),
    ("/events?type=keysFile&start=0", "/events?type=keysFile&start=0"),
]


@pytest.mark.parametrize("url, shown", QUERIES)
@pytest.mark.parametrize("logger", ["urllib3.connectionpool", "urllib3.util.retry"])
def test_http_library_lines_mask_secret_query_members(logger, url, shown):
    record = logging.LogRecord(logger, logging.DEBUG, __file__, 1, '%s://%s:%s "%s %s %s" %s %s',
                               ("http", "127.0.0.1", 80, "GET", url, "HTTP/1.1", 200, 0), None)
    assert logging.getLogger(logger).filter(record)
    assert record.args[4] == shown


# ---------------------------------------------------------------------------------------------
# Records hold text: a handler that keeps records (caplog's does) gets nothing live from them
# ---------------------------------------------------------------------------------------------

def server_reply_not_200(status, path, **kwargs):
    """A signed server call answered with `status`: the session logs the reply at DEBUG."""

    def scenario(env):
        logged_in_at(env, env.site)
        env.site.replies = [status]
        reply = env.server.session.request(kwargs.pop("method", "GET"), env.site.url + path, **kwargs)
        assert reply.status_code == status
        return "<Response [%d]>" % status

    return scenario


def server_url_password_not_200(env):
    url = env.site.url.replace("http://", "http://reader:%s@" % AT_PASSWORD)
    env.site.replies = [404]
    env.server.session.request("GET", url + "events", params={"type": "container", "start": 0}, auth=False)
    return "<Response [404]>"


def unparsable_headers(call, echo):
    """A reply whose header block holds a line that is no header, quoting the request (as some
    proxies echo it): the HTTP library warns with the error it caught, at a level an application's
    log shows without asking."""

    def scenario(env):
        def reply(request):
            quoted = echo(request)
            return 200, {"Connection": "close", "Content-Type": "application/json",
                         "X-Note": "fine\r\necho of " + quoted}, json.dumps({"time": arrow.utcnow().isoformat()}).encode()

        env.site.replies = [reply]
        call(env)
        return "Failed to parse headers"

    return scenario


def store_download(env):
    assert aws.get(env.site.url + "blob" + PRESIGNED).status_code == 200


def server_time(env):
    env.monkeypatch.setattr(env.server.client, "server_url", env.site.url)
    env.server.client.get("time", auth=False)


def signed_events(env):
    logged_in_at(env, env.site)
    env.server.session.request("GET", env.site.url + "events", params={"type": "container", "start": 0})


RECORD_KINDS = [
    pytest.param(server_reply_not_200(404, "events", params={"type": "container", "start": 0}), id="reply-404"),
    # The uploaded wallet is the request's body.
    pytest.param(server_reply_not_200(204, "wallet", method="PUT", json={"wallet": {"data": WALLET_TEXT}}),
                 id="reply-204-wallet"),
    pytest.param(server_url_password_not_200, id="reply-404-url-password"),
    pytest.param(unparsable_headers(store_download, lambda request: "GET " + request.path), id="store-header-echo"),
    pytest.param(unparsable_headers(server_time, lambda request: request.headers["X-Zelto-Api-Key"]),
                 id="server-header-echo-api-key"),
    pytest.param(unparsable_headers(signed_events, lambda request: request.headers["Authorization"]),
                 id="server-header-echo-credential"),
]


@pytest.mark.parametrize("scenario", RECORD_KINDS)
def test_kept_records_hold_no_secret(scenario, request, caplog, wire_secrets, leak_scan):
    caplog.set_level(logging.DEBUG)  # every logger
    shown = scenario(Uses(request, lambda: caplog.records))
    [record] = [r for r in caplog.records if r.getMessage().startswith(shown)]
    # The message is text, and its arguments plain values.
    assert isinstance(record.msg, str)
    assert all(isinstance(arg, (str, int, float, type(None))) for arg in record.args)
    secrets = dict(SECRETS)
    secrets.update(("wire secret %d" % n, v) for n, v in enumerate(wire_secrets) if len(v) >= 16)
    assert leak_scan(secrets, *caplog.records) == []


def test_a_record_argument_that_is_no_text_is_kept_as_text():
    """A live object among a record's arguments (a connection, an exception) may hold the call's
    secrets where its text shows none: the record keeps its formatted message alone."""

    class Connection:
        def __init__(self):
            self.headers = {"Proxy-Authorization": "Basic " + base64.b64encode(b"proxy:" + STORE_PASSWORD.encode()).decode()}

        def __repr__(self):
            return "<Connection to 127.0.0.1>"

    record = logging.LogRecord("urllib3.connectionpool", logging.WARNING, __file__, 1, "Retrying after %r: %s",
                               (Connection(), "/events"), None)
    assert logging.getLogger("urllib3.connectionpool").filter(record)
    assert (record.msg, record.args) == ("Retrying after <Connection to 127.0.0.1>: /events", ())


# ---------------------------------------------------------------------------------------------
# A record's copy of the library's exception holds text, plain values and the copies of the
# exceptions it holds, whatever holds what: one table of shapes, each row checked on what the
# record keeps, in a process of its own where a crash fails that row alone
# ---------------------------------------------------------------------------------------------

class HoldingError(Exception):
    """An error of the HTTP library's kind that holds what it is given."""


def raised_by_library(error):
    """`error`, once the HTTP library's code has raised it."""

    def throw():
        raise error

    try:
        as_library_code(throw)()
    except Exception as caught:  # noqa: BLE001 - whatever the row raises
        return caught


def raised_by_the_application(error):
    try:
        raise error
    except Exception as caught:  # noqa: BLE001 - whatever the row raises
        return caught


def made_by_native_code_only(error):
    """`error`, whose class the interpreter can no longer make, as one whose instances native code
    alone makes: the type object's slot for making one is emptied, where this layout of it has it."""
    cls = type(error)
    slots = (ctypes.c_void_p * 40).from_address(id(cls))
    assert slots[32] == id(cls.__base__) and slots[21] == cls.__flags__  # tp_base and tp_flags
    slots[39] = None  # tp_new
    return error


# Held as it is: if it were the library's, its URL's password would be masked.
APPLICATION_TEXT = "the application's own http://reader:its-own-password@127.0.0.1:9/"
HELD_BY_THE_APPLICATION = ("<as it was>", "ValueError", (APPLICATION_TEXT,), ["raised_by_the_application"])


class Connection:
    def __init__(self, key):
        self.headers = {"X-Zelto-Api-Key": key}

    def __repr__(self):
        return "<Connection to 127.0.0.1:9>"


def held_in_an_attribute(key):
    error = raised_by_library(HoldingError("failed for " + key))
    error.reason = raised_by_library(OSError("refused " + key))
    return error


def holding_itself(key):
    error = raised_by_library(HoldingError("failed for " + key))
    error.itself = error
    return error


def in_a_cycle(key):
    first = raised_by_library(HoldingError("failed for " + key))
    first.next = raised_by_library(HoldingError("then for " + key, first))
    return first


def retries_exhausted(key):
    """urllib3's Retry gives up on a 500 with a MaxRetryError whose reason it made and never raised."""
    pool = urllib3.HTTPConnectionPool("127.0.0.1", 9)
    try:
        urllib3.util.Retry(total=0).increment("GET", "/time?key=" + key, response=urllib3.HTTPResponse(status=500),
                                              _pool=pool)
    except urllib3.exceptions.MaxRetryError as error:
        vars(error).pop("_message", None)  # kept by some versions of urllib3 only
        return error


def holding_objects(key):
    error = raised_by_library(HoldingError("failed for " + key, Connection(key)))
    error.connection = Connection(key)
    error.request = requests.Request("GET", "http://127.0.0.1:9/time", headers={"X-Zelto-Api-Key": key}).prepare()
    error.details = {"status": http.HTTPStatus.INTERNAL_SERVER_ERROR, "attempts": 3, "retried": True, "waited": 0.5,
                     "left": None, "sent": [("X-Zelto-Api-Key", key)], "body": b"key=" + key.encode()}
    return error


def made_by_native_code(key):
    class NativeError(Exception):
        pass

    return made_by_native_code_only(raised_by_library(NativeError("failed for " + key)))


def refused_by_new(key):
    class OnceError(Exception):
        made = False

        def __new__(cls, *args):
            if cls.made:
                raise TypeError("made once only")
            cls.made = True
            return super().__new__(cls, *args)

    return raised_by_library(OnceError("failed for " + key))


def another_class_from_new(key):
    class OtherError(Exception):
        made = False

        def __new__(cls, *args):
            if cls.made:
                return ValueError(*args)
            cls.made = True
            return super().__new__(cls, *args)

    return raised_by_library(OtherError("failed for " + key))


def the_same_from_new(key):
    class OneError(Exception):
        one = None

        def __new__(cls, *args):
            if cls.one is None:
                cls.one = super().__new__(cls, *args)
            return cls.one

    return raised_by_library(OneError("failed for " + key))


def one_it_keeps_from_new(key):
    class SharedError(Exception):
        shared = None

        def __new__(cls, *args):
            if cls.shared is not None:
                return cls.shared
            cls.shared = super().__new__(cls)  # handed out from now on
            return super().__new__(cls, *args)

    return raised_by_library(SharedError("failed for " + key))


def holding_one_made_by_native_code(key):
    error = raised_by_library(HoldingError("failed for " + key))
    error.reason = made_by_native_code(key)
    return error


REFUSED = ("OSError", ("refused ********",), {})
STORE_REFUSED = ("OSError", ("refused by http://reader:********@127.0.0.1:9/",), {})
MAX_RETRIES = ("HTTPConnectionPool(host='127.0.0.1', port=9): Max retries exceeded with url: /time?key=********"
               " (Caused by ResponseError('too many 500 error responses'))")

# name: (the exception logged, made from the API key the call sends; what the record keeps of it,
# as kept() shows it, None for no exception: the record's masked text alone)
HELD_SHAPES = {
    "held-in-args": (
        lambda key: raised_by_library(HoldingError("failed for " + key, raised_by_library(OSError("refused " + key)))),
        ("HoldingError", ("failed for ********", REFUSED), {})),
    "held-in-an-attribute": (held_in_an_attribute, ("HoldingError", ("failed for ********",), {"reason": REFUSED})),
    "held-in-a-group": (
        lambda key: raised_by_library(ExceptionGroup("failed for " + key, [
            raised_by_library(OSError("refused by http://reader:%s@127.0.0.1:9/" % STORE_PASSWORD)),
            raised_by_the_application(ValueError(APPLICATION_TEXT))])),
        ("ExceptionGroup", ("failed for ********", [STORE_REFUSED, HELD_BY_THE_APPLICATION]), {}, "failed for ********",
         (STORE_REFUSED, HELD_BY_THE_APPLICATION))),
    "holding-itself": (holding_itself, ("HoldingError", ("failed for ********",), {"itself": "<holder 0>"})),
    "in-a-cycle": (in_a_cycle, ("HoldingError", ("failed for ********",),
                                {"next": ("HoldingError", ("then for ********", "<holder 0>"), {})})),
    "made-by-the-library-never-raised": (retries_exhausted, ("MaxRetryError", (MAX_RETRIES,), {
        "reason": ("ResponseError", ("too many 500 error responses",), {}), "url": "/time?key=********",
        "pool": "HTTPConnectionPool(host='127.0.0.1', port=9)"})),
    "raised-by-the-application": (
        lambda key: raised_by_library(HoldingError("failed for " + key,
                                                   raised_by_the_application(ValueError(APPLICATION_TEXT)))),
        ("HoldingError", ("failed for ********", HELD_BY_THE_APPLICATION), {})),
    # Any other object becomes its text, masked: a connection, a request, an enum's member.
    "objects": (holding_objects, ("HoldingError", ("failed for ********", "<Connection to 127.0.0.1:9>"), {
        "connection": "<Connection to 127.0.0.1:9>", "request": "<PreparedRequest [GET]>",
        "details": {"status": "500", "attempts": 3, "retried": True, "waited": 0.5, "left": None,
                    "sent": [("X-Zelto-Api-Key", "********")], "body": b"key=********"}})),
    "holding-one-made-by-native-code": (holding_one_made_by_native_code,
                                        ("HoldingError", ("failed for ********",), {"reason": "********"})),
    # A class that has no copy: the record keeps the masked text alone.
    "made-by-native-code": (made_by_native_code, None),
    "refused-by-new": (refused_by_new, None),
    "another-class-from-new": (another_class_from_new, None),
    "the-same-from-new": (the_same_from_new, None),
    "one-it-keeps-from-new": (one_it_keeps_from_new, None),
    "a-group-of-one-made-by-native-code": (
        lambda key: raised_by_library(ExceptionGroup("failed for " + key, [made_by_native_code(key)])), None),
}


def exceptions_in(value, found):
    """Every exception that `value` holds, itself included, into `found` (by identity)."""
    if any(value is seen for seen in found):
        return found
    if isinstance(value, BaseException):
        found.append(value)
        for part in (value.args, vars(value), getattr(value, "exceptions", ())):
            exceptions_in(part, found)
    elif isinstance(value, (tuple, list)):
        for item in value:
            exceptions_in(item, found)
    elif isinstance(value, dict):
        for item in value.values():
            exceptions_in(item, found)
    return found


def kept(value, originals, holders=()):
    """What a record's copy holds, as plain values to compare: an exception as (class, arguments,
    attributes), a group's message and members after them; an exception met again inside itself as
    "<holder N>" (N counting from the record's own); one of `originals` held as it is as
    ("<as it was>", class, arguments, the functions on its traceback). Fails on anything but text,
    None, bools, ints, floats and their tuples, lists and dicts, and on a copy with a traceback or
    a chain."""
    for n, holder in enumerate(holders):
        if value is holder:
            return "<holder %d>" % n
    if any(value is original for original in originals):
        frames = [frame.name for frame in traceback.extract_tb(value.__traceback__)]
        return ("<as it was>", type(value).__name__, value.args, frames)
    if isinstance(value, BaseException):
        assert (value.__traceback__, value.__context__, value.__cause__) == (None, None, None), value
        holders += (value,)
        shown = (type(value).__name__, kept(value.args, originals, holders), kept(vars(value), originals, holders))
        if isinstance(value, BaseExceptionGroup):
            shown += (value.message, kept(value.exceptions, originals, holders))
        return shown
    if type(value) in (tuple, list):
        return type(value)(kept(item, originals, holders) for item in value)
    if type(value) is dict:
        return {kept(name, originals, holders): kept(item, originals, holders) for name, item in value.items()}
    assert type(value) in (str, bytes, int, float, bool, type(None)), value
    return value


def check_held_shape(name, leaks):
    """Logs the exception of the shape `name` while a call sends, as the HTTP library logs one it
    caught, and checks what the kept record holds. Run in a child process (see the test below)."""
    build, expected = HELD_SHAPES[name]
    logger = logging.getLogger("urllib3.connectionpool")
    records, made = [], []
    handler = logging.Handler()
    handler.emit = records.append
    logger.addHandler(handler)

    def send(self, request, **kwargs):
        error = build(request.headers["X-Zelto-Api-Key"])
        made.append(error)
        logger.warning("Failed to send %s", request.path_url, exc_info=(type(error), error, error.__traceback__))
        raise requests.ConnectionError("connection reset by peer")

    class Adapter(requests.adapters.HTTPAdapter):
        pass

    Adapter.send = as_library_code(send)
    session = zelto.providers.server.session
    session.initialize(API_KEY, "http://127.0.0.1:9/", "tests")
    session.adapters["http://"] = Adapter()
    with pytest.raises(requests.ConnectionError):
        session.request("GET", "http://127.0.0.1:9/time", auth=False)
    [record] = records
    copy = record.exc_info[1] if record.exc_info else None
    shown = kept(copy, exceptions_in(made[0], []))
    assert shown == expected, "the record keeps %r" % (shown,)
    # The traceback's text stays, masked.
    assert type(made[0]).__name__ in record.exc_text and "********" in record.exc_text, record.exc_text
    assert leaks(SECRETS, record, pickle.dumps(copy)) == []


# Checks each shape in a process forked from one that imported everything once: a crash (a copy
# made without end overflows the stack) fails that row alone.
HELD_SHAPES_CHILD = """
import importlib.util, json, os, sys, traceback
tests, here = sys.argv[1:3]
sys.path[:0] = [tests, here]
spec = importlib.util.spec_from_file_location("shared_conftest", os.path.join(tests, "conftest.py"))
shared = importlib.util.module_from_spec(spec)
spec.loader.exec_module(shared)
import test_secrets
for name in test_secrets.HELD_SHAPES:
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            test_secrets.check_held_shape(name, shared.leaks)
            failure = ""
        except BaseException:
            failure = traceback.format_exc()
        with os.fdopen(write, "w") as out:
            out.write(failure)
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        failure = pipe.read()
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    print(json.dumps([name, failure or ("" if status == 0 else "the process ended with %d" % status)]), flush=True)
"""


@pytest.fixture(scope="module")
def held_shapes_checked():
    here = pathlib.Path(__file__).resolve().parent
    child = subprocess.run([sys.executable, "-c", HELD_SHAPES_CHILD, str(here.parents[1]), str(here)],
                           capture_output=True, text=True, timeout=300)
    return dict(json.loads(line) for line in child.stdout.splitlines()), child.stderr


@pytest.mark.parametrize("shape", list(HELD_SHAPES))
def test_a_records_copy_holds_text_plain_values_and_copies(shape, held_shapes_checked):
    outcomes, errors = held_shapes_checked
    assert shape in outcomes, errors[-3000:]
    assert outcomes[shape] == "", outcomes[shape]


def test_the_records_of_a_call_that_sends_a_large_secret_share_one_matcher(server, site, caplog, monkeypatch,
                                                                            leak_scan):
    # A 4 MiB wallet sent, and twenty urllib3 records that quote it made while the call runs (a
    # response hook logs them): a matcher made again for each record takes a second or more apiece,
    # one kept with the call a scan of each record.
    wallet = base64.b64encode(bytes(range(256)) * (3 * 2 ** 12)).decode()
    caplog.set_level(logging.DEBUG, "urllib3")
    site.replies = [json_reply(200, {})]

    def hook(reply, **kwargs):
        for n in range(20):
            logging.getLogger("urllib3.connectionpool").debug("record %d quotes %s", n, wallet)

    start = time.perf_counter()
    server.session.request("POST", site.url + "wallet", json={"wallet": wallet}, auth=False,
                           hooks={"response": hook})
    elapsed = time.perf_counter() - start
    quoted = [r for r in caplog.records if r.getMessage().startswith("record ")]
    assert len(quoted) == 20 and all(r.getMessage().endswith(" quotes ********") for r in quoted)
    assert elapsed < 10, elapsed
