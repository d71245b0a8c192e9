"""Real servers on 127.0.0.1 for the server provider's tests: the development server (one per
session) and nginx as the object store; retry waits patched out."""
import time
import types

import pytest
from server_support import API_KEY, register, start_devserver, stop_devserver

import zelto.providers.server
from devserver.launch import Nginx  # importable once server_support has put the repository on the path


@pytest.fixture(scope="session")
def devserver(tmp_path_factory):
    server = start_devserver(tmp_path_factory.mktemp("devserver") / "server.db")
    yield server
    stop_devserver(server)


@pytest.fixture
def server(devserver):
    """The process-wide session and client pointed at the development server; logged out after."""
    session, client = zelto.providers.server.session, zelto.providers.server.client
    session.initialize(API_KEY, devserver.url, "tests")
    client.initialize(devserver.url, 5.0)
    yield types.SimpleNamespace(url=devserver.url, session=session, client=client, devserver=devserver)
    session.logout()


@pytest.fixture
def registered(server):
    return register(server.client)


# ---------------------------------------------------------------------------------------------
# nginx: the object store
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def nginx(tmp_path_factory):
    try:
        store = Nginx(tmp_path_factory.mktemp("nginx"))
    except RuntimeError as error:
        pytest.fail(str(error))
    yield store
    store.stop()


@pytest.fixture
def no_waits(monkeypatch):
    """Patches the retry waits out; returns the list of waits asked for, in seconds."""
    import retrying

    waits = []
    monkeypatch.setattr(retrying, "time", types.SimpleNamespace(time=time.time, sleep=waits.append))
    return waits

