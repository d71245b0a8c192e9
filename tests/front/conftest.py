"""Fixtures for the library front: a provider double that records every call, provider scopes
that record how they are driven, real wallets, and capture of every log record."""
import logging
import types
import uuid

import pytest

import zelto._lobby
import zelto.providers
from zelto.crypto.keys import AuthKey, DerivationKey
from zelto.crypto.wallet import Wallet
from zelto.user import User


class Scope:
    """A provider scope that records its entry and exit; `suppress` makes the exit swallow."""

    def __init__(self, log, provider, suppress=False):
        self.log, self.provider, self.suppress = log, provider, suppress

    def __enter__(self):
        self.log.append(("enter",))
        return self.provider

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type, exc))
        return self.suppress


class FakeProvider:
    """Records each provider operation as (name, args, kwargs); `fail[name]` makes it raise."""

    def __init__(self):
        self.calls = []
        self.fail = {}
        self.results = {}
        self.session = types.SimpleNamespace(user=None)
        self.user = types.SimpleNamespace(
            create=self._op("user.create", self._create),
            delete=self._op("user.delete"),
            get_backup_reminder=self._op("user.get_backup_reminder"),
            change_credentials=self._op("user.change_credentials"),
        )
        self.wallet = types.SimpleNamespace(update_or_create=self._op("wallet.update_or_create"))
        self.initialize = self._op("initialize")
        self.login = self._op("login", self._login)
        self.logout = self._op("logout", self._logout)

    def _op(self, name, effect=None):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.fail:
                raise self.fail[name]
            if effect is not None:
                return effect(*args, **kwargs)
            return self.results.get(name)

        return call

    def _create(self, signing_key, derivation_key):
        wallet = Wallet(signing_key=signing_key, derivation_key=derivation_key, user_id=uuid.uuid4())
        return User(wallet.user_id, wallet)

    def _login(self, *args, user=None, **kwargs):
        if user is not None:
            self.session.user = user
        return self.results.get("login", user)

    def _logout(self, *args, **kwargs):
        self.session.user = None
        return self.results.get("logout")

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def provider(install_provider):
    return install_provider(FakeProvider())


@pytest.fixture
def scopes(provider, monkeypatch):
    """Replaces the provider scope everywhere the front asks for it; returns the scope log.

    Set `scopes.suppress = True` to have every exit swallow the exception it receives."""
    log = []
    state = types.SimpleNamespace(log=log, suppress=False, gets=0)

    def get():
        state.gets += 1
        return Scope(log, zelto.providers.provider, state.suppress)

    monkeypatch.setattr(zelto.providers, "get", get)
    monkeypatch.setattr(zelto._lobby, "providers_get", get)
    return state


@pytest.fixture(scope="session")
def decrypted_wallet():
    """A factory of decrypted wallets with fresh keys (key generation is cheap)."""

    def make(user_id=None):
        return Wallet(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=user_id or uuid.uuid4())

    return make


@pytest.fixture
def records():
    """Every record written anywhere while the test runs, whatever the levels configured."""
    captured = []

    class Keep(logging.Handler):
        def emit(self, record):
            captured.append(record)

    root = logging.getLogger()
    handler = Keep(level=1)
    old = root.level
    root.addHandler(handler)
    root.setLevel(1)
    yield captured
    root.removeHandler(handler)
    root.setLevel(old)

