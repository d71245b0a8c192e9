"""initialize, login and logout: argument checks, the FIPS switch, one provider scope per call,
and no secret in any log record."""
import logging
import types
import uuid

import pytest

import zelto
import zelto._lobby
import zelto.crypto
from zelto.utils import UUID

USER_ID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"
FIPS_TEXT = "Unable to enable FIPS.  Check OpenSSL install and library linkage."


def front_records(captured):
    return [(r.levelname, r.getMessage()) for r in captured if r.name == "zelto"]


@pytest.fixture
def fips(monkeypatch):
    """Replaces enable_fips; set `fips.failure` to make it raise."""

    class Switch:
        calls = 0
        failure = None

        def __call__(self):
            Switch.calls += 1
            if self.failure is not None:
                raise self.failure
            return "ignored"

    switch = Switch()
    monkeypatch.setattr(zelto.crypto, "enable_fips", switch)
    return switch


@pytest.mark.parametrize("call", [
    lambda: zelto.initialize("api key", False),
    lambda: zelto.initialize(api_key="api key", fips=0),
    lambda: zelto.initialize("api key", fips=""),
])
def test_initialize_without_fips_forwards_the_api_key_alone(provider, scopes, fips, records, call):
    assert call() is None
    assert fips.calls == 0
    assert provider.calls == [("initialize", ("api key",), {})]
    assert front_records(records) == [("INFO", "Initializing the Zelto library.")]
    assert scopes.log == [("enter",), ("exit", None, None)]


def test_initialize_switches_fips_first_and_forwards_every_option(provider, scopes, fips):
    provider.results["initialize"] = "ignored"
    assert zelto.initialize("api key", app_name="app", server_url="https://server", root_dir="/r",
                            unknown_option=3) is None
    assert fips.calls == 1
    assert provider.calls == [("initialize", ("api key",), {"app_name": "app", "server_url": "https://server",
                                                            "root_dir": "/r", "unknown_option": 3})]


class NarrowAssertion(AssertionError):
    pass


@pytest.mark.parametrize("failure", [AssertionError("no provider"), NarrowAssertion()])
def test_a_fips_failure_stops_initialize(provider, scopes, fips, records, failure):
    fips.failure = failure
    with pytest.raises(RuntimeError) as caught:
        zelto.initialize("api key")
    assert caught.value.args == (FIPS_TEXT,)
    assert caught.value.__context__ is failure and caught.value.__cause__ is None
    assert front_records(records) == [("INFO", "Initializing the Zelto library."), ("ERROR", FIPS_TEXT)]
    assert provider.calls == [] and scopes.gets == 0


def test_other_fips_errors_pass_unchanged(provider, scopes, fips, records):
    fips.failure = OSError("odd")
    with pytest.raises(OSError) as caught:
        zelto.initialize("api key", fips=True)
    assert caught.value is fips.failure
    assert front_records(records) == [("INFO", "Initializing the Zelto library.")]
    assert provider.calls == []


def test_initialize_by_default_runs_the_real_fips_switch(provider, scopes, monkeypatch):
    # Without an OpenSSL FIPS provider on this machine the switch refuses; with one it succeeds.
    switched = []
    real = zelto.crypto.enable_fips
    monkeypatch.setattr(zelto.crypto, "enable_fips", lambda: switched.append(1) or real())
    monkeypatch.setattr(zelto.crypto._root, "_enable_native_fips", lambda: False)
    with pytest.raises(RuntimeError, match="^Unable to enable FIPS"):
        zelto.initialize("api key")
    assert switched == [1] and provider.calls == []


@pytest.mark.parametrize("user_id", [USER_ID, uuid.UUID(USER_ID), UUID(USER_ID)])
@pytest.mark.parametrize("password, passphrase", [("pw", None), (None, "pp"), ("", None), ("pw", "pp")])
def test_login_converts_the_id_and_forwards_both_secrets(provider, scopes, user_id, password, passphrase):
    provider.results["login"] = "the user"
    assert zelto.login(user_id, password, passphrase=passphrase) == "the user"
    [(name, args, kwargs)] = provider.calls
    assert name == "login" and kwargs == {"password": password, "passphrase": passphrase}
    assert type(args[0]) is UUID and args[0] == UUID(USER_ID)


@pytest.mark.parametrize("user_id", [USER_ID, "not a uuid"])
def test_login_without_password_or_passphrase(provider, scopes, records, user_id):
    with pytest.raises(ValueError) as caught:
        zelto.login(user_id)
    assert caught.value.args == ('One of "password" or "passphrase" must be provided.',)
    assert front_records(records) == [("WARNING", 'One of "password" or "passphrase" must be provided.')]
    assert scopes.gets == 0


def test_login_with_a_malformed_id(provider, scopes, records):
    with pytest.raises(ValueError) as caught:
        zelto.login("not a uuid", password="pw")
    assert caught.value.args == ("user_id must be a UUID string.",)
    conversion = caught.value.__context__
    assert isinstance(conversion, ValueError) and caught.value.__cause__ is None
    [record] = [r for r in records if r.name == "zelto"]
    assert (record.levelname, record.getMessage()) == ("ERROR", "user_id must be a UUID string.")
    assert record.exc_info[1] is conversion and record.exc_info[2] is not None
    assert scopes.gets == 0


def test_other_conversion_errors_pass_unlogged(provider, scopes, records):
    with pytest.raises(TypeError):
        zelto.login(12, password="pw")
    assert front_records(records) == [] and scopes.gets == 0


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, "a"), {"everything": None})])
def test_logout_forwards_exactly_and_returns_none(provider, scopes, args, kwargs):
    provider.results["logout"] = "ignored"
    assert zelto.logout(*args, **kwargs) is None
    assert provider.calls == [("logout", args, kwargs)]
    assert scopes.log == [("enter",), ("exit", None, None)]


def test_each_call_asks_for_the_provider_anew(provider, install_provider, scopes):
    zelto.logout()
    later = []
    install_provider(types.SimpleNamespace(logout=lambda *a, **k: later.append(a)))
    zelto.logout("x")
    assert provider.names() == ["logout"] and later == [("x",)]
    assert scopes.gets == 2


def test_a_scope_that_swallows_the_failure_makes_the_function_return_none(provider, scopes):
    scopes.suppress = True
    failure = provider.fail["login"] = ConnectionError("down")
    assert zelto.login(USER_ID, "pw") is None
    assert scopes.log == [("enter",), ("exit", ConnectionError, failure)]
    provider.fail["logout"] = failure
    assert zelto.logout() is None


def test_provider_failures_pass_after_the_scope_exit(provider, scopes):
    failure = provider.fail["initialize"] = ConnectionError("down")
    with pytest.raises(ConnectionError) as caught:
        zelto.initialize("api key", fips=False)
    assert caught.value is failure
    assert scopes.log == [("enter",), ("exit", ConnectionError, failure)]


@pytest.mark.parametrize("call", [
    lambda: zelto.initialize(),
    lambda: zelto.initialize("k", False, "third"),
    lambda: zelto.initialize("k", api_key="again"),
    lambda: zelto.login(),
    lambda: zelto.login(USER_ID, "pw", "pp", "extra"),
    lambda: zelto.login(USER_ID, pin="1234"),
    lambda: zelto.login(USER_ID, "pw", password="pw"),
])
def test_argument_errors_are_type_errors_before_anything_runs(provider, scopes, records, call):
    with pytest.raises(TypeError):
        call()
    assert records == [] and scopes.gets == 0


# --------------------------------------------------------------------------------------------
# No secret in any record
# --------------------------------------------------------------------------------------------

SECRETS = ["Pass word 1! secret", "a long passphrase secret", "Other pass 2! secret", "other passphrase secret"]


def record_texts(record):
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
    return [record.getMessage(), repr(record.args), repr(record.msg), handler.format(record)]


def test_no_secret_reaches_any_record_at_debug(provider, scopes, records, zelto_debug, fips):
    password, passphrase, new_password, new_passphrase = SECRETS
    zelto.initialize("api key", app_name="app")
    user = zelto.create(password, "visible reminder", passphrase)
    zelto.create(password=password, reminder="visible reminder", passphrase=passphrase)
    zelto.login(user.id, password, passphrase)
    zelto.login(str(user.id), password=password, passphrase=passphrase)
    zelto.change_credentials(new_password, new_passphrase, "new reminder")
    zelto.change_credentials(password=new_password, passphrase=new_passphrase)
    # A failing store logs its traceback; the secrets passed in must not ride along.
    provider.fail["wallet.update_or_create"] = OSError("store failed")
    with pytest.raises(OSError):
        zelto.create(password, "visible reminder", passphrase)
    with pytest.raises(ValueError):
        zelto.login("not a uuid", password, passphrase)

    traced = [r for r in records if r.levelno == logging.DEBUG]
    assert any("***" in r.getMessage() for r in traced)  # the trace was on
    assert any("visible reminder" in r.getMessage() for r in traced)
    for record in records:
        for text in record_texts(record):
            for secret in SECRETS:
                assert secret not in text, (record.name, text)
