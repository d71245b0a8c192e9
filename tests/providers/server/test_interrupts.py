"""What the library does on a best-effort basis (judging a refused reply, cleaning an error,
filtering the HTTP library's records, writing a request line) passes over failures, never an
interruption: a KeyboardInterrupt or SystemExit raised by Python code it runs meanwhile reaches
the caller."""
import importlib
import logging

import pytest
import requests

import zelto.providers.server as server_package
from zelto.providers.server import aws

from server_support import API_KEY
from site_support import json_reply

aws_module = importlib.import_module("zelto.providers.server.aws")


class Once:
    """Raises `interrupt` the first time it is called, as a signal arriving then would; answers
    `value` after."""

    def __init__(self, interrupt, value=None):
        self.interrupt, self.value, self.calls = interrupt, value, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls == 1:
            raise self.interrupt()
        return self.value


def judging_a_refused_reply(env, interrupt):
    # The server's reason is read from the reply by the HTTP library's JSON decoder.
    env.monkeypatch.setattr(requests.models.Response, "json", Once(interrupt))
    env.site.replies = [json_reply(400, {"error": "no such thing"})]
    server_package.client.get("thing", auth=False)


def cleaning_a_transfer_error(env, interrupt):
    # The error's reply becomes a cleaned copy, whose headers are a new mapping of the HTTP library.
    env.monkeypatch.setattr(requests.structures, "CaseInsensitiveDict", Once(interrupt, {}))
    env.site.replies = [404]
    aws.get(env.site.url + "blob?X-Amz-Signature=5e8d0c1f2a3b4c5d6e7f")


def reading_the_store_status_mapping(env, interrupt):
    class Mapping(dict):
        values = Once(interrupt, [])

    env.monkeypatch.setattr(aws_module, "_retry_exceptions", Mapping())
    env.site.replies = [404]
    aws.get(env.site.url + "blob?X-Amz-Signature=5e8d0c1f2a3b4c5d6e7f")


def filtering_an_http_library_record(env, interrupt):
    # A record whose argument is no text is formatted by the filter, to mask the line it makes.
    class Shown:
        __str__ = Once(interrupt, "the connection pool")

    logging.getLogger("urllib3.connectionpool").warning("Connection pool is full: %s", Shown())


def writing_the_request_line_of_a_body(env, interrupt):
    # A body that is no mapping is shown by its size.
    class Body:
        __len__ = Once(interrupt, 4)

        def __iter__(self):
            return iter([b"data"])

    env.caplog.set_level(logging.DEBUG, "zelto.providers.server.session")
    env.site.replies = [json_reply(200, {})]
    server_package.session.request("POST", env.site.url + "thing", data=Body(), auth=False)


@pytest.mark.parametrize("scenario, interrupt", [
    (judging_a_refused_reply, KeyboardInterrupt),
    (cleaning_a_transfer_error, KeyboardInterrupt),
    (reading_the_store_status_mapping, SystemExit),
    (filtering_an_http_library_record, KeyboardInterrupt),
    (writing_the_request_line_of_a_body, SystemExit),
], ids=lambda value: getattr(value, "__name__", None))
def test_an_interrupt_raised_while_the_library_does_its_best_reaches_the_caller(
        site, monkeypatch, caplog, no_waits, scenario, interrupt):
    monkeypatch.setattr(server_package.client, "server_url", site.url)
    monkeypatch.setattr(server_package.session, "api_key", API_KEY, raising=False)
    monkeypatch.setattr(server_package.session, "app_name", "tests", raising=False)
    env = type("Env", (), {"site": site, "monkeypatch": monkeypatch, "caplog": caplog})
    with pytest.raises(interrupt):
        scenario(env, interrupt)
