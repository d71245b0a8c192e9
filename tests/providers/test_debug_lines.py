"""The providers' DEBUG lines are made only for a logger that writes DEBUG: below that level the
logger is not called and no text of the line is built."""
import importlib
import logging
import pathlib
import types
import uuid

import pytest
import requests

import zelto.providers.ofs as ofs
from zelto.providers.ofs import database
from zelto.providers.ofs.burrow import ZeltoBurrow
from zelto.providers.server import aws

aws_module = importlib.import_module("zelto.providers.server.aws")
built = []


class CountedUrl(str):
    """A URL that counts each time a line's text is made from it."""

    def __format__(self, spec):
        built.append(self)
        return format(str.__str__(self), spec)

    def __str__(self):
        built.append(self)
        return str.__str__(self)


class CountedPath(type(pathlib.Path())):
    """A path that counts each time a line's text is made from it (the file's own uses take its
    text with str(), which is not counted)."""

    def __format__(self, spec):
        built.append(self)
        return super().__format__(spec)


@pytest.fixture
def transfers(monkeypatch):
    """The object store answers every attempt at once with an empty 200, without touching the
    URL (the HTTP library would take its text)."""

    def request(method, url, **kwargs):
        reply = requests.Response()
        reply.status_code, reply._content = 200, b""
        return reply

    monkeypatch.setattr(aws_module, "requests", types.SimpleNamespace(request=request))
    return aws_module.log


@pytest.fixture
def local_database(tmp_path, monkeypatch):
    """The local store on a fresh root, whose database path for a user counts its formatting."""
    client = ZeltoBurrow()
    client.ROOT_DIR = tmp_path / "ofs"
    client.initialize()
    monkeypatch.setattr(ofs, "client", client)
    real_path = database.get_file_path
    monkeypatch.setattr(database, "get_file_path", lambda user_id: CountedPath(real_path(user_id)))
    return database.log


def aws_get(logger):
    url = CountedUrl("http://127.0.0.1:9/blob")
    aws.get(url)
    return "GETing data from http://127.0.0.1:9/blob, headers: None"


def aws_put(logger):
    url = CountedUrl("http://127.0.0.1:9/blob")
    aws.put(url, b"x")
    return "PUTing data to http://127.0.0.1:9/blob"


def database_initialize(logger):
    d = database.ZeltoDatabase()
    d.initialize(uuid.uuid4())
    d.engine.dispose()
    return "OFS DB has been created at @ %s" % str(d.path)


@pytest.mark.parametrize("level", [logging.INFO, logging.DEBUG], ids=["info", "debug"])
@pytest.mark.parametrize("fixture, call", [
    ("transfers", aws_get),
    ("transfers", aws_put),
    ("local_database", database_initialize),
], ids=["aws-get", "aws-put", "ofs-database"])
def test_a_debug_line_is_built_only_for_a_logger_that_writes_it(request, monkeypatch, caplog, fixture, call, level):
    logger = request.getfixturevalue(fixture)
    debug_calls, records = [], []
    real_log = logger.log

    def log(at, *args, **kwargs):
        debug_calls.extend([at] if at == logging.DEBUG else [])
        return real_log(at, *args, **kwargs)

    # The records stop here: the test's handlers would format them, which counts as building.
    handler = logging.Handler()
    handler.emit = records.append
    monkeypatch.setattr(logger, "log", log)
    monkeypatch.setattr(logger, "propagate", False)
    monkeypatch.setattr(logger, "handlers", [handler])
    caplog.set_level(level, logger.name)
    built.clear()
    expected = call(logger)
    # The line as a handler shows it: a line whose text is left to the record is built here.
    lines = [r.getMessage() for r in records if r.levelno == logging.DEBUG]
    if level == logging.DEBUG:
        assert (lines, len(debug_calls), len(built)) == ([expected], 1, 1)
    else:
        assert (lines, debug_calls, built) == ([], [], [])
