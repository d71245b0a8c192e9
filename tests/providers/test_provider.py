"""The provider scope: yields the current provider, nests, never swallows errors."""
import types

import pytest

import zelto.providers


def test_default_provider_has_nobody_logged_in():
    with zelto.providers.get() as provider:
        assert provider is zelto.providers.provider
        assert provider.session.user is None


def test_scopes_nest_and_follow_substitution(install_provider):
    double = install_provider(types.SimpleNamespace(session=types.SimpleNamespace(user="someone")))
    with zelto.providers.get() as outer:
        with zelto.providers.get() as inner:
            assert outer is inner is double


def test_errors_pass_through_the_scope():
    with pytest.raises(KeyError):
        with zelto.providers.get():
            raise KeyError("x")
