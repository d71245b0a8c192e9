"""The cleaning of a call's errors and records fails closed: whatever fails inside it (no memory for
the call's secrets, secrets too many to hold, a part that raises while it is copied), no text that
was not cleaned leaves. The caller still gets the error it would have had (ServerError for a
refused call, the decoding error for a reply that is no JSON), and a DEBUG line that cannot be made
never fails the call."""
import json
import logging
import os
import subprocess
import sys
import textwrap
import traceback

import pytest
import requests

from zelto.providers.server import aws
from zelto.providers.server.client import ServerError

from server_support import API_KEY
from site_support import as_library_code, json_reply

WITHHELD_TEXT = "[withheld: this text could not be cleaned of the call's secrets]"
WITHHELD_RECORD = "[withheld: this record could not be cleaned of the call's secrets]"
SIGNATURE = "5e8d0c1f2a3b4c5d6e7f80912a3b4c5d6e7f80912a3b4c5d6e7f80912a3b4c5d"
URL_PASSWORD = "pw-of-the-proxy-9f8e7d6c"


# ---------------------------------------------------------------------------------------------
# Under a memory limit: a reply with a 30 MiB secret member, which echoes the API key
# ---------------------------------------------------------------------------------------------

# Run in a child whose address space is limited as batch systems and some containers limit it.
# It prints what the caller got, as JSON.
CHILD = r"""
import json, logging, resource, sys
limit = 3000000 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import requests
import zelto.providers.server as server
from site_support import start_site

path, api_key = sys.argv[1], sys.argv[2]
site = start_site().site
token = "Ab3+Zq/9" * (30 * 2 ** 17)  # Base64: also percent-encoded and with "/" escaped
body = '{"token": "%s", "error": "refused for %s", "echo": "%s"' % (token, api_key, api_key)
status = 500 if path == "refused" else 200
site.replies = [(status, {"Content-Type": "application/json"}, (body if path == "no-json" else body + "}").encode())]
records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage() + (record.exc_text or ""))

if path == "debug":
    logging.getLogger("zelto").setLevel(logging.DEBUG)
    logging.getLogger("zelto").addHandler(Keep())
server.session.initialize(api_key, site.url, "tests")
server.client.initialize(site.url, 60.0)
shown = {"raised": None, "texts": []}
try:
    server.client.get("thing", auth=False)
except Exception as error:
    shown["raised"] = "%s.%s" % (type(error).__module__, type(error).__name__)
    shown["texts"] = [str(error), repr(error.args), str(getattr(error, "doc", ""))]
    context = error.__context__
    while context is not None:
        shown["texts"] += [str(context), repr(context.args), str(getattr(context, "doc", ""))]
        context = context.__context__
shown["texts"] += records
print(json.dumps({"raised": shown["raised"], "api_key_shown": any(api_key in t for t in shown["texts"]),
                  "first_text": shown["texts"][0][:200] if shown["texts"] else None}))
"""


@pytest.mark.parametrize("path, raised", [
    ("no-json", "requests.exceptions.JSONDecodeError"),
    ("refused", "zelto.providers.server.client.ServerError"),
    ("debug", None),
])
def test_under_a_memory_limit_a_large_secret_member_neither_leaks_nor_changes_the_error(path, raised, tmp_path):
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, path, API_KEY], capture_output=True, text=True,
                          timeout=300, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    shown = json.loads(done.stdout.strip().splitlines()[-1])
    assert shown["raised"] == raised, shown
    assert not shown["api_key_shown"], shown
    if path == "refused":
        assert shown["first_text"].startswith("GET thing was refused with status 500"), shown


# ---------------------------------------------------------------------------------------------
# A part that fails while it is cleaned
# ---------------------------------------------------------------------------------------------

class Failing:
    """Raises RuntimeError whenever it is called: a step of the cleaning that fails."""

    def __call__(self, *args, **kwargs):
        raise RuntimeError("no memory for this")


def test_a_reply_that_cannot_be_copied_is_withheld_from_the_error(site, monkeypatch, no_waits, leak_scan):
    # The error of a refused transfer holds the reply and its request: their cleaned copies are
    # made with the HTTP library's header mapping, which fails here. The originals, which show the
    # signature, must not stay in their place.
    site.replies = [404]
    url = site.url + "blob?X-Amz-Signature=" + SIGNATURE
    monkeypatch.setattr(requests.structures, "CaseInsensitiveDict", Failing())
    with pytest.raises(requests.HTTPError) as raised:
        aws.get(url)
    monkeypatch.undo()
    error = raised.value
    assert error.response is None and error.request is None
    assert leak_scan({"signature": SIGNATURE}, error) == []


@pytest.fixture
def urllib3_records(caplog):
    caplog.set_level(logging.DEBUG, "urllib3.connectionpool")
    return lambda: [r for r in caplog.records if r.name == "urllib3.connectionpool"]


def test_a_record_whose_exception_cannot_be_cleaned_keeps_none_of_it(monkeypatch, urllib3_records, leak_scan):
    def fail():
        raise ValueError("no route to http://proxy-user:%s@proxy.example/" % URL_PASSWORD)

    try:
        as_library_code(fail)()
    except ValueError as error:
        caught = error
    monkeypatch.setattr(traceback, "format_exception", Failing())
    logging.getLogger("urllib3.connectionpool").warning("Retrying after failure", exc_info=caught)
    monkeypatch.undo()
    [record] = urllib3_records()
    assert record.exc_info is None and record.exc_text == WITHHELD_TEXT
    assert leak_scan({"password": URL_PASSWORD}, record) == []


def test_a_record_that_cannot_be_formatted_is_withheld(urllib3_records, leak_scan):
    # An argument the filter must format to mask it, which fails to format the first time only:
    # the record must not go on with the live object, which a handler would format later.
    class Pool:
        calls = 0

        def __str__(self):
            Pool.calls += 1
            if Pool.calls == 1:
                raise RuntimeError("no memory for this")
            return "http://proxy-user:%s@proxy.example/" % URL_PASSWORD

    logging.getLogger("urllib3.connectionpool").warning("Connection pool is full: %s", Pool())
    [record] = urllib3_records()
    assert record.getMessage() == WITHHELD_RECORD and record.args == ()
    assert leak_scan({"password": URL_PASSWORD}, record) == []


# ---------------------------------------------------------------------------------------------
# Secrets too many to hold
# ---------------------------------------------------------------------------------------------

# More distinct secret texts than a call's matcher holds (two million bytes of them), the last one
# quoted in the server's words and the API key echoed: no text can be cleaned of them all.
MANY_KEYS = ["k%015d" % n for n in range(140000)]


@pytest.fixture
def many_secrets(server, site, monkeypatch):
    monkeypatch.setattr(server.client, "server_url", site.url)
    monkeypatch.setattr(server.session, "api_key", API_KEY)
    body = {"keys": MANY_KEYS, "error": "refused %s for %s" % (MANY_KEYS[-1], API_KEY), "echo": API_KEY}
    return server, site, json.dumps(body).encode()


def test_too_many_secrets_to_hold_withhold_the_servers_words(many_secrets, leak_scan):
    server, site, body = many_secrets
    site.replies = [json_reply(400, body)]
    with pytest.raises(ServerError) as raised:
        server.client.get("keys", auth=False)
    assert str(raised.value) == "GET keys was refused with status 400"


def test_too_many_secrets_to_hold_empty_a_decoding_error(many_secrets, leak_scan):
    server, site, body = many_secrets
    site.replies = [json_reply(200, body[:-1])]
    with pytest.raises(requests.exceptions.JSONDecodeError) as raised:
        server.client.get("keys", auth=False)
    error = raised.value
    assert error.doc == "" and error.args == (WITHHELD_TEXT,)
    assert leak_scan({"api key": API_KEY, "last key": MANY_KEYS[-1]}, error) == []


def test_too_many_secrets_to_hold_log_the_reply_by_its_size(many_secrets, caplog, leak_scan):
    server, site, body = many_secrets
    site.replies = [json_reply(200, body)]
    caplog.set_level(logging.DEBUG, "zelto.providers.server.session")
    assert server.client.get("keys", auth=False).json()["echo"] == API_KEY
    [line] = [r.getMessage() for r in caplog.records if r.getMessage().startswith("<Response [200]>")]
    assert line == ("<Response [200]> [a body of %d bytes, withheld: it could not be cleaned of the call's "
                    "secrets]" % len(body))
    assert leak_scan({"api key": API_KEY}, *caplog.records) == []
