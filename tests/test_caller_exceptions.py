"""A failed call cleans only what library code raised. What the application raised (before the
call, or during it in a hook, a body generator, a file object or an object's __str__) comes back as
it was: its arguments, its attributes, its traceback, the locals of its frames, and a generator
suspended in one of them."""
import io
import sys

import pytest
import requests
from site_support import as_library_code, closed_port, json_reply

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


MADE = []


def app_error(text=None):
    """The application's error, with an earlier reply of its own and a mapping as attributes; kept
    in MADE with the arguments it was made with."""
    args = (text or "monkey=banana; token=abc123 refused", {"keyring": "main", "token_count": 3})
    error = AppError(*args)
    error.reply = requests.Response()
    error.reply.url = "http://127.0.0.1:1/x?token=abcdef99"
    error.details = {"password": "pw-of-the-application"}
    MADE.append((error, args, error.reply, error.details))
    return error


def raise_from_a_hook(store):
    def hook(response, *args, **kwargs):
        seen_key = response.request.headers["X-Zelto-Api-Key"]  # noqa: F841 - the hook's own local
        raise app_error("refused for %s; token=abc123" % seen_key)

    server.session.hooks["response"] = [hook]
    try:
        store.replies = [json_reply(200, {"time": "2020-01-01T00:00:00+00:00"})]
        server.client.initialize(store.url, 5.0)
        server.client.get("time?token=abc123", auth=False)
    finally:
        server.session.hooks["response"] = []


def raise_from_a_body_generator(store):
    saved = ValueError("/x?token=abcdef99")  # made earlier, never raised

    def body():
        yield b"first part"
        raise app_error() from saved

    aws.put(store.url + "blob?sig=abcdef99", body())


def raise_from_a_file_object(store):
    class Upload(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, buffer):
            raise app_error()

    aws.put(store.url + "blob?sig=abcdef99", io.BufferedReader(Upload()))


def raise_from_a_url_object(store):
    class Place:
        def __str__(self):
            raise app_error("no text for " + store.url + "blob?sig=abcdef99")

    aws.get(Place())


OWNED = [raise_from_a_hook, raise_from_a_body_generator, raise_from_a_file_object, raise_from_a_url_object]


@pytest.mark.parametrize("call", OWNED, ids=["hook", "body-generator", "file-object", "url-str"])
def test_what_the_application_raised_reaches_it_as_it_was(dead_server, store, call):
    with pytest.raises(AppError) as raised:
        call(store)
    error, args, reply, details = MADE[-1]
    assert raised.value is error and error.args == args and error.args[1]["token_count"] == 3
    assert error.reply is reply and reply.url == "http://127.0.0.1:1/x?token=abcdef99"
    assert error.details is details and details == {"password": "pw-of-the-application"}
    cause = error.__cause__
    assert cause is None or cause.args == ("/x?token=abcdef99",)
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
