"""Fixtures of the local store: a burrow on a temporary root, local users with generated key
rings, a user's database opened on a real SQLite file, and the process's umask set loose."""
import os

import pytest

import zelto.providers.ofs as ofs
from zelto.providers.ofs import database, models
from zelto.providers.ofs.burrow import ZeltoBurrow

from ofs_support import LocalUser


@pytest.fixture
def burrow(tmp_path, monkeypatch):
    """The package's client replaced by a burrow whose root is a fresh directory (with a "%" in
    its name, which the database's migration settings must survive)."""
    client = ZeltoBurrow()
    client.ROOT_DIR = tmp_path / "ofs 100%"
    client.initialize()
    monkeypatch.setattr(ofs, "client", client)
    return client


@pytest.fixture(params=[0o022, 0o000], ids=["umask-022", "umask-000"])
def umask(request):
    """The process's umask for the test, restored after: the store's modes must not depend on it."""
    old = os.umask(request.param)
    yield request.param
    os.umask(old)


@pytest.fixture
def login(monkeypatch):
    """Makes a user the local session's user, with the column key cache emptied around it."""
    monkeypatch.setattr(ofs.session, "user", None)
    models.get_sa_key.cache_clear()

    def log_in(user):
        models.get_sa_key.cache_clear()
        ofs.session.user = user
        return user

    yield log_in
    models.get_sa_key.cache_clear()


@pytest.fixture
def user(login):
    return login(LocalUser())


@pytest.fixture
def db(burrow, user):
    """The logged-in user's database, opened on a real file."""
    d = database.ZeltoDatabase()
    d.initialize(user.id)
    yield d
    d.session.remove()
    d.engine.dispose()
