"""Fixtures shared by the Python tests: provider substitution and log capture per logger."""
import logging
import types

import pytest
import requests

import zelto.providers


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
        params = kwargs.get("params") or {}
        if "verification" in params:
            seen.append(params["verification"].decode())
        reply = real(self, method, url, **kwargs)
        if reply.headers.get("Content-Type") == "application/json" and "token" in reply.json():
            seen.append(reply.json()["token"])
        return reply

    monkeypatch.setattr(requests.Session, "request", spy)
    return seen
