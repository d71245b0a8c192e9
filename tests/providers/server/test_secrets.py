"""No secret of ours leaves the library in a log record of any logger (urllib3's included) or in an
error: the login's signature, the signed credential, the API key, tokens, wallets, a store's
password and the query of pre-signed URLs, in any encoded form, anywhere in an error's message,
arguments, attributes, chain and the frames of the libraries it went through. Each row is one
failure and checks its own error."""
import base64
import logging
import types
import uuid

import arrow
import pytest
import requests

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


def store_quotes_the_signature(env):
    store = env.sites[0]
    store.replies = [(403, {"X-Echo": SESSION_TOKEN}, (
        "<Error><SignatureProvided>%s</SignatureProvided><CanonicalRequest>GET /blob %s</CanonicalRequest>"
        "</Error>" % (SIGNATURE, PRESIGNED)).encode())]
    with pytest.raises(requests.HTTPError) as raised:
        aws.put(store.url + "blob" + PRESIGNED, b"x")
    assert raised.value.response.status_code == 403 and b"<Error>" in raised.value.response.content
    return raised.value, "403 Client Error"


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


def not_json(operation):
    """A 200 page that is no JSON, where the server's reply to `operation` should be."""

    def scenario(env):
        site, client = env.sites[0], env.server.client
        if operation == "login":
            env.monkeypatch.setattr(client, "server_url", site.url)
            site.replies = [time_reply, (200, {"Content-Type": "text/html"}, HTML)]
            call = lambda: env.server.session.authenticate(client, env.registered)  # noqa: E731
        else:
            logged_in_at(env, site)
            site.replies = [(200, {"Content-Type": "text/html"}, HTML)]
            call = {
                "events": lambda: client.get("events", params={"type": "container", "start": 0}),
                "keys": lambda: client.get("keys", params={"userId": str(env.registered.id)}),
                "credentials": lambda: client.post("credentials", json={"wallet": WALLET_TEXT, "reminder": None}),
            }[operation]
        with pytest.raises(requests.exceptions.JSONDecodeError) as raised:
            call()
        return raised.value, "Expecting value"

    return scenario


def signed_request_refused(env, reply):
    """The ServerError of a signed "events" request that `site` answers with `reply`."""
    site = env.sites[0]
    logged_in_at(env, site)
    site.replies = [reply]
    with pytest.raises(ServerError) as raised:
        env.server.client.get("events", params={"type": "container", "start": 0})
    return raised.value


def proxy_error_quotes_the_credential(env):
    error = signed_request_refused(env, lambda request: json_reply(502, {
        "error": "upstream refused Authorization: %s (key %s)" % (request.headers["Authorization"],
                                                                  request.headers["X-Zelto-Api-Key"])}))
    return error, "GET events was refused with status 502 Bad Gateway: upstream refused Authorization: ********"


def refusal_echoes_the_login_query(env):
    site, client = env.sites[0], env.server.client
    env.monkeypatch.setattr(client, "server_url", site.url)
    site.replies = [time_reply, lambda request: json_reply(400, {"error": "malformed request " + request.path})]
    with pytest.raises(ServerError) as raised:
        env.server.session.authenticate(client, env.registered)
    return raised.value, "&verification=********"


def store_url_with_a_password(password):
    """A store URL with a password, which the HTTP library takes up to the last "@"."""

    def scenario(env):
        store = env.sites[0]
        store.replies = [(404, {}, b"no such object")]
        url = store.url.replace("http://", "http://reader:%s@" % password) + "absent"
        with pytest.raises(requests.HTTPError) as raised:
            aws.get(url)
        return raised.value, "for url: http://reader:********@127.0.0.1:"

    return scenario


def api_key_of_another_type(env):
    env.server.session.initialize(NUMERIC_API_KEY, env.server.url, "tests")
    with pytest.raises(requests.exceptions.InvalidHeader) as raised:
        env.server.client.get("time", auth=False)
    return raised.value, "X-Zelto-Api-Key"


def api_key_read_with_its_line_end(ending):
    """An API key read from a file with its line end: the HTTP library refuses the header and
    shows the value as a repr."""

    def scenario(env):
        env.server.session.initialize(API_KEY + ending, env.server.url, "tests")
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


def store_query_of_another_kind(query, refused):
    """A pre-signed URL of another store, whose query's members have names of their own."""

    def scenario(env):
        if refused:
            url = "http://127.0.0.1:%d/blob?%s" % (closed_port(), query)
            with pytest.raises(requests.ConnectionError) as raised:
                aws.get(url, 0, 9)
            return raised.value, "Max retries exceeded"
        store = env.sites[0]
        store.replies = [lambda request: (403, {"X-Echo": request.path}, (
            "<Error>AuthenticationFailed for %s</Error>" % request.path).encode())]
        with pytest.raises(requests.HTTPError) as raised:
            aws.put(store.url + "blob?" + query, b"x")
        return raised.value, "403 Client Error"

    return scenario


def redirect_to_a_port_out_of_range(env):
    """The store redirects to a URL that the URL parser refuses, with the signature in its query."""
    store = env.sites[0]
    store.replies = [(302, {"Location": "http://127.0.0.1:99999/blob" + PRESIGNED}, b"")]
    with pytest.raises(ValueError) as raised:
        aws.get(store.url + "blob" + PRESIGNED)
    return raised.value, "Port out of range"


def server_url_with_a_password(env):
    site = env.sites[0]
    url = site.url.replace("http://", "http://reader:%s@" % AT_PASSWORD)
    env.monkeypatch.setattr(env.server.client, "server_url", url)
    site.replies = [(404, {}, b"")]
    with pytest.raises(ServerError) as raised:
        env.server.client.get("events", params={"type": "container", "start": 0}, auth=False)
    assert "reader:********@" in "\n".join(r.getMessage() for r in env.records())  # the request line
    return raised.value, "GET events was refused with status 404"


def nested_wallet_echoed(env):
    site = env.sites[0]
    logged_in_at(env, site)
    site.replies = [lambda request: json_reply(502, {"error": "bad body " + request.body.decode()})]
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


def login_reply_cut_short(env):
    site, client = env.sites[0], env.server.client
    env.monkeypatch.setattr(client, "server_url", site.url)
    site.replies = [time_reply, (200, {"Content-Type": "application/json"},
                                 b'{"token": "%s", "expira' % LOGIN_TOKEN.encode())]
    with pytest.raises(requests.exceptions.JSONDecodeError) as raised:
        env.server.session.authenticate(client, env.registered)
    assert raised.value.doc.startswith('{"token": "********"')
    return raised.value, "Unterminated string"


def provider_reply_not_json(status, operation):
    """A 2xx other than 200 (decoded by the provider, not the session) that is no JSON and quotes
    the request's API key."""

    def scenario(env):
        from zelto.providers import _provider

        site = env.sites[0]
        provider = _provider.Provider()
        provider.initialize(API_KEY, app_name="tests", server_url=site.url, root_dir=str(env.tmp_path), timeout=4)
        site.replies = [lambda request: (status, {"Content-Type": "text/html"},
                                         b"<html>done for " + request.headers["X-Zelto-Api-Key"].encode())]
        call = {"users": lambda: provider.user.create(signing_key=AuthKey(), derivation_key=DerivationKey()),
                "reminder": lambda: provider.user.get_backup_reminder(user_id=env.registered.id)}[operation]
        with pytest.raises(requests.exceptions.JSONDecodeError) as raised:
            call()
        return raised.value, "Expecting value"

    return scenario


SCENARIOS = [gone_before_login, signed_request_to_a_dead_server, presigned_object_not_found,
             store_quotes_the_signature, secret_only_on_a_chained_error, not_json("login"), not_json("events"),
             not_json("keys"), not_json("credentials"), proxy_error_quotes_the_credential,
             refusal_echoes_the_login_query, store_url_with_a_password(STORE_PASSWORD), api_key_of_another_type,
             api_key_read_with_its_line_end("\n"), api_key_read_with_its_line_end("\r\n"), api_key_that_is_not_latin_1,
             store_query_of_another_kind(SAS_QUERY, False), store_query_of_another_kind(SAS_QUERY, True),
             store_query_of_another_kind(AUTHORIZATION_QUERY, False),
             store_query_of_another_kind(AUTHORIZATION_QUERY, True), redirect_to_a_port_out_of_range,
             store_url_with_a_password(AT_PASSWORD),
             server_url_with_a_password, nested_wallet_echoed, credential_echoed_decoded, login_reply_cut_short,
             provider_reply_not_json(201, "users"), provider_reply_not_json(202, "reminder")]
IDS = ["gone-before-login", "dead-server", "presigned-404", "store-quotes-signature", "chained-only",
       "html-login", "html-events", "html-keys", "html-credentials", "proxy-502", "echoed-login-query",
       "store-password", "numeric-api-key", "api-key-newline", "api-key-crlf", "api-key-not-latin-1",
       "sas-query-403", "sas-query-refused", "authorization-query-403", "authorization-query-refused",
       "redirect-port-out-of-range", "store-password-with-at", "server-url-password", "nested-wallet-echoed",
       "credential-echoed-decoded", "login-reply-cut-short", "html-201-users", "html-202-reminder"]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=IDS)
def test_no_secret_in_any_record_or_error(scenario, server, registered, nginx, sites, caplog, monkeypatch,
                                          wire_secrets, leak_scan, no_waits, tmp_path):
    caplog.set_level(logging.DEBUG)  # every logger
    env = types.SimpleNamespace(server=server, registered=registered, nginx=nginx, sites=sites,
                                monkeypatch=monkeypatch, tmp_path=tmp_path, records=lambda: caplog.records)
    error, shown = scenario(env)
    assert shown in str(error)  # the error still says what failed
    secrets = {"api key": API_KEY, "signature": SIGNATURE, "credential": CREDENTIAL, "session token": SESSION_TOKEN,
               "wallet": WALLET_TEXT, "store password": STORE_PASSWORD, "numeric api key": str(NUMERIC_API_KEY),
               "sas signature": SAS_SIGNATURE, "sas query": SAS_QUERY, "authorization query": AUTHORIZATION_QUERY,
               "authorization value": AUTHORIZATION_QUERY.split("=", 1)[1], "password with @": AT_PASSWORD,
               "password after @": AT_PASSWORD.split("@", 1)[1], "unicode api key": UNICODE_API_KEY,
               "login token": LOGIN_TOKEN}
    secrets.update(("wire secret %d" % n, v) for n, v in enumerate(wire_secrets) if len(v) >= 16)
    assert leak_scan(secrets, str(error)) == []
    assert leak_scan(secrets, error.args) == []
    assert leak_scan(secrets, *caplog.records, error) == []


def test_an_api_key_given_as_a_uuid_is_sent_as_its_text(server, sites, caplog, monkeypatch, leak_scan):
    key, site = uuid.uuid4(), sites[0]
    caplog.set_level(logging.DEBUG)
    server.session.initialize(key, site.url, "tests")
    monkeypatch.setattr(server.client, "server_url", site.url)
    site.replies = [time_reply]
    assert server.client.get("time", auth=False).json()["time"]
    assert site.requests[0].headers["X-Zelto-Api-Key"] == str(key) and server.session.api_key is key
    assert leak_scan({"api key": str(key)}, *caplog.records) == []


QUERIES = [
    ("/login?userId=u&challenge=c&verification=MGUC%2B%2F%3D", "/login?userId=u&challenge=c&verification=********"),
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
