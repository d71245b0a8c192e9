"""A failed call cleans only what it raised itself. An application that calls the library while
it handles an exception of its own gets that exception back as it was: its arguments, its
traceback, the locals of its frames, and a generator suspended in one of them."""
import sys

import pytest
import requests
from site_support import closed_port, json_reply

import zelto.crypto.container as ct
import zelto.providers.server as server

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

    steps = worker()
    handled = next(steps)
    try:
        raise handled
    except KeyError:
        fail()
    assert next(steps) == "still running"
    assert handled.args == (TOKEN_TEXT,)


def test_a_response_hook_keeps_its_locals(dead_server, monkeypatch, sites):
    class Refused(Exception):
        pass

    def hook(response, *args, **kwargs):
        seen_status = response.status_code  # noqa: F841 - the hook's own local
        raise Refused("the application refused the reply")

    monkeypatch.setitem(server.session.hooks, "response", [hook])
    sites[0].replies = [json_reply(200, {"time": "2020-01-01T00:00:00+00:00"})]
    server.client.initialize(sites[0].url, 5.0)
    with pytest.raises(Refused) as raised:
        server.client.get("time", auth=False)
    frame = raised.value.__traceback__
    while frame.tb_frame.f_code.co_name != "hook":
        frame = frame.tb_next
    assert frame.tb_frame.f_locals["seen_status"] == 200


class Stubborn(requests.ConnectionError):
    """An error that refuses every change of its attributes once made, as some libraries' errors
    do."""
    frozen = False

    def __setattr__(self, name, value):
        if self.frozen:
            raise RuntimeError("read-only error")
        super().__setattr__(name, value)


def test_a_cleaning_that_fails_part_way_raises_the_original_error(dead_server, monkeypatch):
    class Adapter(requests.adapters.HTTPAdapter):
        def send(self, request, **kwargs):
            try:
                raise OSError("refused %s" % request.headers["X-Zelto-Api-Key"])
            except OSError:
                error = Stubborn("connection refused for %s" % request.headers["X-Zelto-Api-Key"])
                error.frozen = True
                raise error

    monkeypatch.setitem(server.session.adapters, "http://", Adapter())
    with pytest.raises(Stubborn) as raised:
        server.client.get("time", auth=False)
    # The stubborn error stays as it is, and the cleaning went on past it.
    assert raised.value.args == ("connection refused for the-api-key-of-the-application",)
    assert raised.value.__context__.args == ("refused ********",)


def test_a_value_that_holds_itself_many_times_is_cleaned_at_once(tmp_path):
    # Walked once per value, not once per way to reach it: this finishes in a moment, where a
    # walk bounded only in depth would take 40**8 steps.
    script = tmp_path / "loop.py"
    script.write_text(
        "import requests\n"
        "import zelto.providers.server as server\n"
        "class Adapter(requests.adapters.HTTPAdapter):\n"
        "    def send(self, request, **kwargs):\n"
        "        loop = ['key=' + request.headers['X-Zelto-Api-Key']]\n"
        "        loop.extend([loop] * 40)\n"
        "        raise requests.ConnectionError(loop)\n"
        "server.session.initialize('the-api-key-of-the-application', 'http://127.0.0.1:9/', None)\n"
        "server.client.initialize('http://127.0.0.1:9/', 5.0)\n"
        "server.session.mount('http://', Adapter())\n"
        "try:\n"
        "    server.client.get('time', auth=False)\n"
        "except requests.ConnectionError as error:\n"
        "    print(error.args[0][0], error.args[0][1])\n")
    import subprocess

    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["key=********", "********"]
