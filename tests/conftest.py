"""Fixtures shared by the Python tests: provider substitution, log capture per logger, the
secrets seen on the wire with a scanner for them, and local HTTP sites."""
import base64
import contextlib
import json
import logging
import pathlib
import traceback
import types
import urllib.parse

import pytest
import requests

import zelto.providers
from site_support import start_site


@pytest.fixture
def install_provider(monkeypatch):
    """Makes the given object the current provider for one test."""

    def install(provider):
        monkeypatch.setattr(zelto.providers, "provider", provider)
        return provider

    return install


@pytest.fixture
def provider_with_user(install_provider):
    """Installs a provider whose session holds `user` (None: nobody logged in).

    `public_rings` maps a user id (text or UUID) to the public key ring that keys.get returns.
    """

    def make(user=None, public_rings=None):
        rings = dict(public_rings or {})
        calls = []

        def get_keys(user_id):
            calls.append(user_id)
            return rings[str(user_id)]

        provider = types.SimpleNamespace(
            session=types.SimpleNamespace(user=user),
            keys=types.SimpleNamespace(get=get_keys),
            key_calls=calls,
        )
        rings = {str(k): v for k, v in rings.items()}
        return install_provider(provider)

    return make


@pytest.fixture
def zelto_debug():
    """Sets the "zelto" logger's own level to DEBUG for one test (the trace gate)."""
    logger = logging.getLogger("zelto")
    old = logger.level
    logger.setLevel(logging.DEBUG)
    yield logger
    logger.setLevel(old)


@pytest.fixture
def wire_secrets(monkeypatch):
    """Every credential and signature that goes on the wire, as text."""
    seen = []
    real = requests.Session.request

    def spy(self, method, url, **kwargs):
        auth = kwargs.get("auth")
        if auth:
            seen.extend(part.decode() for part in auth)
            seen.extend(part.decode() for part in auth[0].split(b","))
            seen.append(base64.b64encode(auth[0] + b":" + auth[1]).decode())  # the Basic header
        params = kwargs.get("params") or {}
        if "verification" in params:
            seen.append(params["verification"].decode())
        reply = real(self, method, url, **kwargs)
        if reply.headers.get("Content-Type") == "application/json":
            try:
                seen.append(reply.json()["token"])
            except (ValueError, KeyError, TypeError):  # no JSON, or no token in it: the session judges it
                pass
        return reply

    monkeypatch.setattr(requests.Session, "request", spy)
    return seen


def encoded_forms(value):
    """A secret as it may show: as it is, percent-encoded (as a query or a path encodes it) and
    -decoded (a query member quoted back as the server read it), in a repr, JSON-escaped and with
    the solidus escaped as some JSON writers do."""
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    try:
        raw = value.encode("latin-1")
    except UnicodeEncodeError:
        raw = value.encode("utf-8")
    return {value, urllib.parse.quote(value, safe=""), urllib.parse.quote_plus(value), urllib.parse.quote(value),
            urllib.parse.unquote(value), urllib.parse.unquote_plus(value), repr(raw)[2:-1], repr(value)[1:-1],
            json.dumps(value)[1:-1], json.dumps(value)[1:-1].replace("/", "\\/")}


TESTS = str(pathlib.Path(__file__).resolve().parent)


def _gather(obj, out, seen, depth):
    """Texts of `obj` and of everything it holds, to a bounded depth: an exception's message,
    arguments, attributes, chain and the locals of the frames on its traceback that are not the
    tests' own; the attributes of any object with a __dict__ (a request, a reply, a connection pool).
    `seen` keeps every object it records, so that no address is handed to another object while the
    scan runs (a short-lived copy would otherwise hide a later object at its address)."""
    if id(obj) in seen or depth > 6 or obj is None or isinstance(obj, (bool, int, float, type, types.ModuleType)):
        return
    seen[id(obj)] = obj
    if isinstance(obj, str):
        out.append(obj)
        return
    if isinstance(obj, (bytes, bytearray)):
        out.append(bytes(obj).decode("latin-1"))
        return
    if callable(obj) and not hasattr(obj, "__dict__"):
        return
    try:
        out.append(repr(obj))
    except Exception:  # noqa: BLE001 - a repr that fails shows nothing
        pass
    if isinstance(obj, BaseException):
        out.append(str(obj))
        out.append("".join(traceback.format_exception(obj)))
        for part in (obj.args, obj.__context__, obj.__cause__):
            _gather(part, out, seen, depth + 1)
        _gather(obj.__traceback__, out, seen, depth)
    if isinstance(obj, types.TracebackType):
        tb = obj
        while tb is not None:
            if not tb.tb_frame.f_code.co_filename.startswith(TESTS):
                _gather(dict(tb.tb_frame.f_locals), out, seen, depth + 1)
            tb = tb.tb_next
        return
    if isinstance(obj, dict) or hasattr(obj, "items") and hasattr(obj, "keys"):
        try:
            items = list(obj.items())
        except Exception:  # noqa: BLE001
            items = []
        for key, value in items:
            _gather(key, out, seen, depth + 1)
            _gather(value, out, seen, depth + 1)
    elif isinstance(obj, (list, tuple, set, frozenset)):
        for item in obj:
            _gather(item, out, seen, depth + 1)
    attributes = getattr(obj, "__dict__", None)
    if isinstance(attributes, dict):
        _gather(attributes, out, seen, depth + 1)


def leaks(secrets, *things):
    """The names of the secrets (a mapping name -> value) that show, in any encoded form, in the
    texts of the things (log records, exceptions, any object). A child process's rows load this
    file to scan with it."""
    texts = []
    for thing in things:
        if isinstance(thing, logging.LogRecord):
            # A handler that keeps records reaches everything they hold: the message and its
            # arguments as objects, the exception with its chain and frames, any extra field.
            texts.append(thing.getMessage())
            texts.append(thing.exc_text or "")
            _gather(vars(thing), texts, {}, 0)
        else:
            _gather(thing, texts, {}, 0)
    text = "\n".join(texts)
    return sorted(name for name, value in secrets.items()
                  if any(form in text for form in encoded_forms(value)))


@pytest.fixture
def leak_scan():
    """leaks(secrets, *things), above."""
    return leaks


@contextlib.contextmanager
def running_sites(count):
    """`count` local HTTP sites (site_support.SiteHandler), each with its `url`, the `replies` it is
    to give and the `requests` it was sent; shut down on leaving."""
    servers = [start_site() for _ in range(count)]
    try:
        yield [server.site for server in servers]
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()


@pytest.fixture
def sites():
    """Two local HTTP sites (see running_sites)."""
    with running_sites(2) as both:
        yield both


@pytest.fixture
def site():
    """One local HTTP site (see running_sites)."""
    with running_sites(1) as (one,):
        yield one


@pytest.fixture
def store(site):
    """One local site, as the object store of a transfer."""
    return site
