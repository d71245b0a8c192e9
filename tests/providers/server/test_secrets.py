"""No secret of ours leaves the library in a log record of any logger (urllib3's included) or in an
error: the login's signature, the signed credential, the API key, tokens and the query of
pre-signed URLs, in any encoded form, anywhere in an error's message, arguments, attributes and
chain."""
import logging
import socket

import pytest
import requests

from zelto.providers.server import aws

from server_support import API_KEY

SIGNATURE = "5e8d0c1f2a3b4c5d6e7f80912a3b4c5d6e7f80912a3b4c5d6e7f80912a3b4c5d"
CREDENTIAL = "AKIAZELTOEXAMPLE/20200101/us-east-1/s3/aws4_request"
SESSION_TOKEN = "FwoGZXIvYXdzEXAMPLE+session/token=="
PRESIGNED = ("?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=%s&X-Amz-Date=20200101T000000Z"
             "&X-Amz-Expires=900&X-Amz-Security-Token=%s&X-Amz-SignedHeaders=host&X-Amz-Signature=%s") % (
    requests.utils.quote(CREDENTIAL, safe=""), requests.utils.quote(SESSION_TOKEN, safe=""), SIGNATURE)


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_no_secret_in_any_record_or_error(server, registered, nginx, sites, caplog, monkeypatch, wire_secrets,
                                          leak_scan, no_waits):
    caplog.set_level(logging.DEBUG)  # every logger
    session, client = server.session, server.client
    dead = "http://127.0.0.1:%d/" % closed_port()
    errors = []

    class GoneBeforeLogin:
        """The server answers "time" and is gone when "login" is sent."""

        def get(self, path, **kwargs):
            if path == "login":
                monkeypatch.setattr(client, "server_url", dead)
            return client.get(path, **kwargs)

    with pytest.raises(requests.ConnectionError) as raised:
        session.authenticate(GoneBeforeLogin(), registered)
    errors.append(raised.value)
    assert "verification=********" in str(raised.value)  # the error still says what failed

    # A signed request to a server that has gone away.
    monkeypatch.setattr(client, "server_url", server.url)
    session.authenticate(client, registered)
    monkeypatch.setattr(client, "server_url", dead)
    with pytest.raises(requests.ConnectionError) as raised:
        client.get("events", params={"type": "keysFile", "start": 0})
    errors.append(raised.value)
    assert raised.value.request.url.startswith(dead + "events?")

    # Pre-signed URLs: stored and read, not found, and refused by a store that quotes them.
    aws.put(nginx.url + "presigned/blob" + PRESIGNED, b"0123456789")
    assert aws.get(nginx.url + "presigned/blob" + PRESIGNED, 2, 5).content == b"2345"
    with pytest.raises(requests.HTTPError) as raised:
        aws.get(nginx.url + "absent/blob" + PRESIGNED)
    assert raised.value.response.status_code == 404
    errors.append(raised.value)
    store = sites[0]
    store.replies = [(403, {"X-Echo": SESSION_TOKEN}, (
        "<Error><SignatureProvided>%s</SignatureProvided><CanonicalRequest>GET /blob %s</CanonicalRequest>"
        "</Error>" % (SIGNATURE, PRESIGNED)).encode())]
    with pytest.raises(requests.HTTPError) as raised:
        aws.put(store.url + "blob" + PRESIGNED, b"x")
    assert raised.value.response.status_code == 403 and b"<Error>" in raised.value.response.content
    errors.append(raised.value)

    assert any(r.name.startswith("urllib3") for r in caplog.records)
    assert len([v for v in wire_secrets if len(v) >= 16]) >= 6  # signatures, tokens, credentials seen
    secrets = {"api key": API_KEY, "signature": SIGNATURE, "credential": CREDENTIAL, "session token": SESSION_TOKEN}
    secrets.update(("wire secret %d" % n, v) for n, v in enumerate(wire_secrets) if len(v) >= 16)
    assert leak_scan(secrets, *caplog.records, *errors) == []


QUERIES = [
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
