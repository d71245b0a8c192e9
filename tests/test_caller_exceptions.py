"""A failed call cleans only what library code raised. What the application raised (before the
call, or during it in a hook, a body generator, a file object or an object's __str__) comes back as
it was: its arguments, its attributes, its traceback, the locals of its frames, and a generator
suspended in one of them."""
import io
import sys
import types

import pytest
import requests
from site_support import as_library_code, closed_port, in_module, json_reply

import zelto.crypto.container as ct
import zelto.providers.server as server
from zelto.providers.server import aws

TOKEN_TEXT = "token=abcdef123456"
MONKEY_TEXT = "monkey=banana was not found"


@pytest.fixture
def dead_server(monkeypatch):
    """The session and client pointed at a port where nobody listens."""
    url = "http://127.0.0.1:%d/" % closed_port()
    for name in ("api_key", "app_name"):
        monkeypatch.setattr(server.session, name, getattr(server.session, name, None), raising=False)
    monkeypatch.setattr(server.client, "server_url", server.client.server_url)
    monkeypatch.setattr(server.client, "timeout", server.client.timeout)
    server.session.initialize("the-api-key-of-the-application", url, "tests")
    server.client.initialize(url, 5.0)
    return url


def fail_on_the_network():
    with pytest.raises(requests.ConnectionError):
        server.client.get("time", auth=False)


def fail_on_decrypted_data():
    box = ct.Container(header={"h": 1}, content=b"not json: " + TOKEN_TEXT.encode())
    keys = box.encrypt()
    read = ct.Container(box.data, content_cls=ct.JSONPayload)
    read.decrypt(keys)
    with pytest.raises(ValueError):
        read.content.data


PATHS = [fail_on_the_network, fail_on_decrypted_data]


def application_failure(text):
    local_secret = text  # noqa: F841 - a local of the application's finished frame
    raise KeyError(text)


@pytest.mark.parametrize("fail", PATHS, ids=["network", "decrypted-data"])
@pytest.mark.parametrize("text", [TOKEN_TEXT, MONKEY_TEXT])
def test_the_exception_being_handled_is_left_as_it_was(dead_server, fail, text):
    try:
        application_failure(text)
    except KeyError as error:
        handled, traceback = error, error.__traceback__
        fail()
    assert handled.args == (text,)
    assert handled.__traceback__ is traceback
    frames = []
    while traceback is not None:
        frames.append(traceback.tb_frame)
        traceback = traceback.tb_next
    assert frames[-1].f_code.co_name == "application_failure"
    assert frames[-1].f_locals == {"text": text, "local_secret": text}


@pytest.mark.parametrize("fail", PATHS, ids=["network", "decrypted-data"])
def test_a_generator_suspended_in_the_handled_exception_goes_on(dead_server, fail):
    def worker():
        try:
            raise KeyError(TOKEN_TEXT)
        except KeyError as error:
            yield error  # suspended; the error's traceback holds this frame
        yield "still running"

    # The generator runs as the HTTP library's code would: a cleaning that went past the handled
    # exception would clear its frame, which ends the generator.
    steps = as_library_code(worker, "requests")()
    handled = next(steps)
    try:
        raise handled
    except KeyError:
        fail()
    assert next(steps) == "still running"
    assert handled.args == (TOKEN_TEXT,)


# ---------------------------------------------------------------------------------------------
# What the application's code raises during a call is the application's
# ---------------------------------------------------------------------------------------------

class AppError(Exception):
    pass


@pytest.fixture
def app_error():
    """Makes the application's error, with an earlier reply of its own and a mapping as attributes;
    `app_error.made` lists each error made with the arguments, reply and details it was made with."""

    def make(text=None):
        args = (text or "monkey=banana; token=abc123 refused", {"keyring": "main", "token_count": 3})
        error = AppError(*args)
        error.reply = requests.Response()
        error.reply.url = "http://127.0.0.1:1/x?token=abcdef99"
        error.details = {"password": "pw-of-the-application"}
        make.made.append((error, args, error.reply, error.details))
        return error

    make.made = []
    return make


def raise_from_a_hook(module=None):
    """A response hook that raises, defined in this file or in the application's module `module`."""

    def call(store, app_error, monkeypatch):
        def hook(response, *args, **kwargs):
            seen_key = response.request.headers["X-Zelto-Api-Key"]  # noqa: F841 - the hook's own local
            raise app_error("refused for %s; token=abc123" % seen_key)

        monkeypatch.setitem(server.session.hooks, "response", [in_module(hook, module) if module else hook])
        store.replies = [json_reply(200, {"time": "2020-01-01T00:00:00+00:00"})]
        server.client.initialize(store.url, 5.0)
        server.client.get("time?token=abc123", auth=False)

    return call


def raise_from_a_body_generator(store, app_error, monkeypatch):
    saved = ValueError("/x?token=abcdef99")  # made earlier, never raised

    def body():
        yield b"first part"
        raise app_error() from saved

    aws.put(store.url + "blob?sig=abcdef99", body())


def raise_from_a_file_object(store, app_error, monkeypatch):
    class Upload(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, buffer):
            raise app_error()

    aws.put(store.url + "blob?sig=abcdef99", io.BufferedReader(Upload()))


def raise_from_a_url_object(store, app_error, monkeypatch):
    class Place:
        def __str__(self):
            raise app_error("no text for " + store.url + "blob?sig=abcdef99")

    aws.get(Place())


# Each call, and the arguments of the cause that the application chained to its error (None: none).
OWNED = [
    pytest.param(raise_from_a_hook(), None, id="hook"),
    # An application module whose name begins as a library's does (http) is the application's still.
    pytest.param(raise_from_a_hook("httpx_hooks"), None, id="hook-in-httpx_hooks"),
    pytest.param(raise_from_a_hook("json_helpers"), None, id="hook-in-json_helpers"),
    pytest.param(raise_from_a_hook("zelto_app"), None, id="hook-in-zelto_app"),
    pytest.param(raise_from_a_body_generator, ("/x?token=abcdef99",), id="body-generator"),
    pytest.param(raise_from_a_file_object, None, id="file-object"),
    pytest.param(raise_from_a_url_object, None, id="url-str"),
]


@pytest.mark.parametrize("call, cause", OWNED)
def test_what_the_application_raised_reaches_it_as_it_was(dead_server, store, app_error, monkeypatch, call, cause):
    with pytest.raises(AppError) as raised:
        call(store, app_error, monkeypatch)
    [(error, args, reply, details)] = app_error.made
    assert raised.value is error and error.args == args and error.args[1]["token_count"] == 3
    assert error.reply is reply and reply.url == "http://127.0.0.1:1/x?token=abcdef99"
    assert error.details is details and details == {"password": "pw-of-the-application"}
    assert (None if error.__cause__ is None else error.__cause__.args) == cause
    frame = error.__traceback__
    while frame.tb_next is not None:
        frame = frame.tb_next
    assert frame.tb_frame.f_locals  # where it was raised keeps its locals


# ---------------------------------------------------------------------------------------------
# What the library raised is cleaned part by part
# ---------------------------------------------------------------------------------------------

class Stubborn(requests.ConnectionError):
    """An error that refuses every change of its attributes once made, as some libraries' errors
    do."""

    def __init__(self, *args, **kwargs):
        super().__init__(str(args[0]), **kwargs)
        object.__setattr__(self, "frozen", True)

    def __setattr__(self, name, value):
        if getattr(self, "frozen", False):
            raise RuntimeError("read-only error")
        super().__setattr__(name, value)


def test_a_part_that_cannot_be_cleaned_leaves_the_others_cleaned(dead_server, monkeypatch):
    # The HTTP library raises the stubborn error when the connection is refused.
    monkeypatch.setattr(requests.adapters, "ConnectionError", Stubborn)
    with pytest.raises(Stubborn) as raised:
        server.client.get("time?token=abcdef123456", auth=False)
    error = raised.value
    # Its arguments could not be replaced; everything else was cleaned all the same.
    assert "token=abcdef123456" in error.args[0]
    assert error.request.headers["X-Zelto-Api-Key"] == "********"
    assert "abcdef123456" not in error.request.url
    assert "abcdef123456" not in str(error.__context__) and "token=********" in str(error.__context__)
    frame = error.__traceback__
    while frame is not None:
        if frame.tb_frame.f_globals["__name__"].startswith("requests."):
            assert frame.tb_frame.f_locals == {}
        frame = frame.tb_next


# Whose code raised is known by the whole top-level name of the module its frame runs: the standard
# library and the distributions of the HTTP stack are the library's (a helper the stack runs
# through, a package it loads when present); an application's module is not, whatever its name
# begins with.
@pytest.mark.parametrize("module, library", [
    ("contextlib", True), ("selectors", True), ("importlib._bootstrap", True), ("certifi.core", True),
    ("json_helpers", False), ("zelto_app", False)])
def test_whose_code_raised_is_known_by_its_whole_module_name(dead_server, monkeypatch, module, library):
    def send(self, request, **kwargs):
        sent_key = request.headers["X-Zelto-Api-Key"]  # noqa: F841 - a local of the raising frame
        raise requests.ConnectionError("refused " + sent_key)

    adapter = requests.adapters.HTTPAdapter()
    adapter.send = types.MethodType(in_module(send, module), adapter)
    monkeypatch.setitem(server.session.adapters, "http://", adapter)
    with pytest.raises(requests.ConnectionError) as raised:
        server.client.get("time", auth=False)
    innermost = raised.value.__traceback__
    while innermost.tb_next is not None:
        innermost = innermost.tb_next
    key = server.session.api_key
    if library:
        assert raised.value.args == ("refused ********",) and innermost.tb_frame.f_locals == {}
    else:
        assert raised.value.args == ("refused " + key,) and innermost.tb_frame.f_locals["sent_key"] == key


def test_a_value_that_holds_itself_many_times_is_cleaned_at_once(tmp_path):
    # Walked once per value, not once per way to reach it: this finishes in a moment, where a
    # walk bounded only in depth would take 40**8 steps.
    script = tmp_path / "loop.py"
    script.write_text(
        "import requests\n"
        "import zelto.providers.server as server\n"
        "from site_support import as_library_code\n"
        "def send(self, request, **kwargs):\n"
        "    loop = ['key=' + request.headers['X-Zelto-Api-Key']]\n"
        "    loop.extend([loop] * 40)\n"
        "    raise requests.ConnectionError(loop)\n"
        "class Adapter(requests.adapters.HTTPAdapter):\n"
        "    send = as_library_code(send)\n"
        "server.session.initialize('the-api-key-of-the-application', 'http://127.0.0.1:9/', None)\n"
        "server.client.initialize('http://127.0.0.1:9/', 5.0)\n"
        "server.session.mount('http://', Adapter())\n"
        "try:\n"
        "    server.client.get('time', auth=False)\n"
        "except requests.ConnectionError as error:\n"
        "    print(error.args[0][0], error.args[0][1])\n")
    import os
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["key=********", "********"]


def test_an_exception_the_application_mapped_a_status_to_is_raised_as_it_was(dead_server, store, monkeypatch):
    mapped = AppError("gone: /blob?sig=abcdef99", {"token_count": 3})
    mapped.details = {"password": "pw-of-the-application"}
    details = mapped.details
    monkeypatch.setitem(server.client._retry_exceptions, 404, mapped)
    store.replies = [(404, {}, b"")]
    with pytest.raises(AppError) as raised:
        aws.get(store.url + "blob?sig=abcdef99")
    assert raised.value is mapped and mapped.args == ("gone: /blob?sig=abcdef99", {"token_count": 3})
    assert mapped.details is details
