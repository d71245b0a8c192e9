"""The User record and the user operations over a recording provider double."""
import logging
import uuid

import pytest

import zelto
import zelto.user
from zelto.crypto.keys import KeyRing, KeyType
from zelto.user import User

PASSWORD, REMINDER, PASSPHRASE = "Pass word 1!", "the usual", "a long passphrase here"


def user_records(captured, levels=(logging.INFO, logging.ERROR)):
    return [(r.levelname, r.getMessage()) for r in captured if r.name == "zelto.user" and r.levelno in levels]


# --------------------------------------------------------------------------------------------
# User
# --------------------------------------------------------------------------------------------


def test_user_holds_id_as_given_and_the_private_ring_of_its_wallet(decrypted_wallet):
    wallet = decrypted_wallet()
    user = User(wallet.user_id, wallet)
    assert user.wallet is wallet
    assert type(user.keys) is KeyRing and user.keys.user_id == wallet.user_id
    assert user.keys[KeyType.AUTH][0].private is not None
    assert list(vars(user)) == ["id", "keys", "_wallet"]
    assert repr(user) == str(user) == "<User %s>" % wallet.user_id


@pytest.mark.parametrize("user_id, text", [("plain text", "<User plain text>"), (None, "<User None>")])
def test_user_id_is_neither_checked_nor_converted(decrypted_wallet, user_id, text):
    user = User(id=user_id, wallet=decrypted_wallet())
    assert user.id is user_id
    assert repr(user) == text


def test_an_encrypted_wallet_is_refused_and_changes_nothing(decrypted_wallet):
    encrypted = decrypted_wallet()
    encrypted.encrypted = True  # the flag is all the check reads
    with pytest.raises(ValueError, match=r"^Can only accept decrypted key files\.$"):
        User(uuid.uuid4(), encrypted)
    wallet = decrypted_wallet()
    user = User(wallet.user_id, wallet)
    keys = user.keys
    with pytest.raises(ValueError, match="Can only accept decrypted key files."):
        user.wallet = encrypted
    assert user.wallet is wallet and user.keys is keys
    with pytest.raises(AttributeError):
        user.wallet = object()


def test_assigning_a_wallet_rebuilds_the_keys(decrypted_wallet):
    first, second = decrypted_wallet(), decrypted_wallet()
    user = User("id", first)
    user.wallet = second
    assert user.wallet is second and user.keys.user_id == second.user_id


def test_equality_compares_every_attribute(decrypted_wallet):
    wallet = decrypted_wallet()
    a, b = User(wallet.user_id, wallet), User(wallet.user_id, wallet)
    assert a == b and not a != b
    assert User(uuid.uuid4(), wallet) != a
    b.extra = 1
    assert a != b and not a == b


def test_equality_with_another_class_is_false_whatever_it_claims(decrypted_wallet):
    class Agreeable:
        def __eq__(self, other):
            return True

        __hash__ = None

    user = User("id", decrypted_wallet())
    assert (user == Agreeable()) is False
    assert (user != Agreeable()) is True
    with pytest.raises(TypeError):
        hash(user)


# --------------------------------------------------------------------------------------------
# create
# --------------------------------------------------------------------------------------------


@pytest.fixture
def keygen(monkeypatch):
    """Records key generation through the keys module, as create looks the classes up."""
    made = []
    keys = zelto.user.keys
    for name in ("AuthKey", "DerivationKey"):
        real = getattr(keys, name)
        monkeypatch.setattr(keys, name, lambda real=real, name=name: made.append(name) or real())
    return made


ACCEPT, REJECT = (lambda value: True), (lambda value: None)


@pytest.mark.parametrize(
    "password_ok, passphrase_ok, reminder_ok, refusal",
    [
        (REJECT, REJECT, REJECT, "password does not meet complexity requirements."),
        (ACCEPT, REJECT, REJECT, "passphrase does not meet complexity requirements."),
        (ACCEPT, ACCEPT, REJECT, "reminder does not meet complexity requirements."),
        (lambda v: 1, lambda v: "yes", lambda v: [], "reminder does not meet complexity requirements."),
    ],
)
def test_create_refuses_before_any_key_or_scope(scopes, keygen, records, password_ok, passphrase_ok,
                                                reminder_ok, refusal):
    with pytest.raises(ValueError) as caught:
        zelto.create(PASSWORD, REMINDER, PASSPHRASE, password_validator=password_ok,
                     reminder_validator=reminder_ok, passphrase_validator=passphrase_ok)
    assert caught.value.args == (refusal,)
    assert user_records(records) == [("INFO", "Creating a new user."), ("INFO", refusal)]
    assert keygen == [] and scopes.gets == 0


def test_each_validator_judges_its_own_value(scopes, monkeypatch):
    seen = []

    def judge(kind, verdict=True):
        return lambda value: seen.append((kind, value)) or verdict

    with pytest.raises(ValueError, match="^reminder does not"):
        zelto.create("pw", "rem", "pp", password_validator=judge("password"),
                     reminder_validator=judge("reminder", False), passphrase_validator=judge("passphrase"))
    assert seen == [("password", "pw"), ("passphrase", "pp"), ("reminder", "rem")]


def test_default_validators_are_fixed_when_the_module_loads(scopes, monkeypatch):
    import zelto.utils

    defaults = zelto.user.create.__wrapped__.__defaults__
    assert defaults == (zelto.utils.is_password_valid, zelto.utils.is_reminder_valid,
                        zelto.utils.is_passphrase_valid)
    monkeypatch.setattr(zelto.user, "is_password_valid", REJECT)
    with pytest.raises(ValueError, match="^password does not"):  # the real default refuses "x"
        zelto.create("x", REMINDER, PASSPHRASE)
    user = zelto.create(PASSWORD, REMINDER, PASSPHRASE)  # the rebound name is not consulted
    assert user.wallet.encrypted


def test_create_registers_logs_in_encrypts_and_stores(provider, scopes, records):
    user = zelto.create(PASSWORD, REMINDER, PASSPHRASE)

    name, args, kwargs = provider.calls[0]
    assert (name, args, sorted(kwargs)) == ("user.create", (), ["derivation_key", "signing_key"])
    assert kwargs["signing_key"].type == KeyType.AUTH and kwargs["signing_key"].active
    assert kwargs["derivation_key"].type == KeyType.DERIVATION and kwargs["derivation_key"].active
    assert provider.calls[1] == ("login", (), {"user": user})
    stored = provider.calls[2]
    assert stored[0] == "wallet.update_or_create" and stored[1][0] is user.wallet
    assert stored[2] == {"reminder": REMINDER, "passphrase": PASSPHRASE}
    assert len(provider.calls) == 3

    assert provider.session.user is user
    assert user.wallet.encrypted and user.keys[KeyType.AUTH][0].private is not None
    assert scopes.log == [("enter",), ("exit", None, None)]
    assert user_records(records) == [("INFO", "Creating a new user."), ("INFO", "%s has been created." % user)]


def test_a_failed_registration_is_logged_and_raised_unchanged(provider, scopes, records):
    failure = provider.fail["user.create"] = ConnectionError("server down")
    with pytest.raises(ConnectionError) as caught:
        zelto.create(PASSWORD, REMINDER, PASSPHRASE)
    assert caught.value is failure
    assert provider.names() == ["user.create"]
    assert scopes.log == [("enter",), ("exit", ConnectionError, failure)]
    error = [r for r in records if r.levelno == logging.ERROR]
    assert [(r.name, r.getMessage()) for r in error] == [("zelto.user", "Failed to create user.")]
    assert error[0].exc_info[1] is failure and error[0].exc_info[2] is not None


def fail_encryption(provider, monkeypatch, failure):
    """Makes the new user's wallet refuse to be encrypted."""
    real_create = provider.user.create

    def create_with_bad_wallet(**kwargs):
        user = real_create(**kwargs)

        def encrypt(**kw):
            raise failure

        monkeypatch.setattr(user.wallet, "encrypt", encrypt, raising=False)
        return user

    provider.user.create = create_with_bad_wallet


def fail_step(provider, monkeypatch, step, failure):
    if step == "encrypt":
        fail_encryption(provider, monkeypatch, failure)
    else:
        provider.fail[step] = failure


@pytest.mark.parametrize("step, deleted", [("login", False), ("encrypt", True), ("wallet.update_or_create", True)])
def test_a_create_that_fails_after_registration_leaves_nobody_logged_in(provider, scopes, records, monkeypatch,
                                                                        step, deleted):
    failure = RuntimeError("no luck")
    fail_step(provider, monkeypatch, step, failure)
    with pytest.raises(RuntimeError) as caught:
        zelto.create(PASSWORD, REMINDER, PASSPHRASE)
    assert caught.value is failure
    assert provider.session.user is None
    new_user = provider.calls[1][2]["user"]
    if deleted:
        assert provider.calls[-2:] == [("user.delete", (new_user,), {}), ("logout", (), {})]
        assert user_records(records)[1:] == [("ERROR", "Failed to create user key file."),
                                             ("INFO", "Deleting %s" % new_user), ("INFO", "Deleted %s" % new_user)]
        error = next(r for r in records if r.levelno == logging.ERROR)
        assert error.exc_info[1] is failure
    else:  # only the login that failed could have removed the account: nothing more is tried
        assert provider.names() == ["user.create", "login"]
        assert user_records(records)[1:] == []
    assert scopes.log[-1] == ("exit", RuntimeError, failure)


LONE_SURROGATE = "\ud800"


@pytest.mark.parametrize("validators", [{}, dict(password_validator=ACCEPT, reminder_validator=ACCEPT,
                                                 passphrase_validator=ACCEPT)], ids=["default", "accepting"])
@pytest.mark.parametrize("which", ["password", "passphrase", "reminder"])
def test_text_that_cannot_be_encoded_is_refused_before_any_key_or_scope(scopes, keygen, records, which, validators):
    values = {"password": PASSWORD, "reminder": REMINDER, "passphrase": PASSPHRASE}
    values[which] += LONE_SURROGATE  # the default validators accept it
    with pytest.raises(ValueError) as caught:
        zelto.create(**values, **validators)
    refusal = "%s cannot be encoded as UTF-8" % which
    assert caught.value.args == (refusal,)
    assert caught.value.__context__ is None and caught.value.__cause__ is None
    assert user_records(records) == [("INFO", "Creating a new user."), ("INFO", refusal)]
    assert keygen == [] and scopes.gets == 0


def test_a_failed_store_deletes_the_new_user_again(provider, scopes, records):
    failure = provider.fail["wallet.update_or_create"] = OSError("disk full")
    with pytest.raises(OSError) as caught:
        zelto.create(PASSWORD, REMINDER, PASSPHRASE)
    assert caught.value is failure

    new_user = provider.calls[1][2]["user"]
    assert provider.calls[3:] == [("user.delete", (new_user,), {}), ("logout", (), {})]
    assert provider.session.user is None
    assert user_records(records)[1:] == [("ERROR", "Failed to create user key file."),
                                         ("INFO", "Deleting %s" % new_user), ("INFO", "Deleted %s" % new_user)]
    error = next(r for r in records if r.levelno == logging.ERROR)
    assert error.exc_info[1] is failure
    # Inside create's scope: the login check's scope, then delete's own; every exit runs.
    assert scopes.log == [("enter",), ("enter",), ("exit", None, None), ("enter",), ("exit", None, None),
                          ("exit", OSError, failure)]


@pytest.mark.parametrize("logout_fails", [False, True])
@pytest.mark.parametrize("step", ["encrypt", "wallet.update_or_create"])
def test_a_failed_delete_after_a_failed_step_carries_its_error_and_still_logs_out(provider, scopes, records,
                                                                                  monkeypatch, step, logout_fails):
    first = OSError("disk full")
    fail_step(provider, monkeypatch, step, first)
    deleting = provider.fail["user.delete"] = ConnectionError("server down")
    if logout_fails:
        logging_out = provider.fail["logout"] = RuntimeError("logout failed")
    with pytest.raises(ConnectionError) as caught:
        zelto.create(PASSWORD, REMINDER, PASSPHRASE)
    assert caught.value is deleting and caught.value.__context__ is first
    assert provider.names()[-2:] == ["user.delete", "logout"]
    if logout_fails:  # recorded, not raised in place of the delete's error
        error = [r for r in records if r.levelno == logging.ERROR][-1]
        assert (error.name, error.getMessage(), error.exc_info[1]) == (
            "zelto.user", "Failed to log the new user out.", logging_out)
    else:
        assert provider.session.user is None


# --------------------------------------------------------------------------------------------
# delete, get_backup_reminder, change_credentials
# --------------------------------------------------------------------------------------------


@pytest.fixture
def logged_in(provider, decrypted_wallet):
    wallet = decrypted_wallet()
    provider.session.user = User(wallet.user_id, wallet)
    return provider.session.user


@pytest.mark.parametrize("operation", [lambda: zelto.delete(), lambda: zelto.change_credentials("a", "b")])
def test_operations_for_a_logged_in_user_refuse_without_one(provider, scopes, operation):
    with pytest.raises(RuntimeError, match="^Must login!$"):
        operation()
    assert provider.calls == []


def test_delete_removes_the_user_and_logs_out(logged_in, provider, scopes, records):
    provider.results["user.delete"] = "ignored"
    assert zelto.delete() is None
    assert provider.calls == [("user.delete", (logged_in,), {}), ("logout", (), {})]
    assert user_records(records) == [("INFO", "Deleting %s" % logged_in), ("INFO", "Deleted %s" % logged_in)]


def test_a_failed_delete_does_not_log_out(logged_in, provider, scopes, records):
    failure = provider.fail["user.delete"] = ConnectionError("server down")
    with pytest.raises(ConnectionError) as caught:
        zelto.delete()
    assert caught.value is failure
    assert provider.names() == ["user.delete"] and provider.session.user is logged_in
    assert user_records(records) == [("INFO", "Deleting %s" % logged_in)]
    assert scopes.log[-1] == ("exit", ConnectionError, failure)


@pytest.mark.parametrize("given", [None, "", 0])
def test_get_backup_reminder_defaults_to_the_logged_in_user(logged_in, provider, scopes, given):
    provider.results["user.get_backup_reminder"] = "my reminder"
    assert zelto.get_backup_reminder(given) == "my reminder"
    assert provider.calls == [("user.get_backup_reminder", (), {"user_id": logged_in.id})]


def test_get_backup_reminder_for_a_given_user_needs_no_login(provider, scopes):
    provider.results["user.get_backup_reminder"] = "theirs"
    assert zelto.get_backup_reminder(user_id="not even a uuid") == "theirs"
    assert provider.calls == [("user.get_backup_reminder", (), {"user_id": "not even a uuid"})]


def test_get_backup_reminder_without_anyone(provider, scopes, records):
    with pytest.raises(ValueError) as caught:
        zelto.get_backup_reminder()
    assert caught.value.args == ("No currently authenticated user, user_id must be provided.",)
    assert provider.calls == [] and user_records(records) == []
    assert scopes.log[-1][:2] == ("exit", ValueError)


def test_change_credentials_forwards_all_six_keywords(logged_in, provider, scopes):
    import zelto.utils

    provider.results["user.change_credentials"] = "changed"
    assert zelto.change_credentials("new pw", "new passphrase") == "changed"
    assert provider.calls == [("user.change_credentials", (), {
        "password": "new pw", "passphrase": "new passphrase", "reminder": None,
        "password_validator": zelto.utils.is_password_valid,
        "reminder_validator": zelto.utils.is_reminder_valid,
        "passphrase_validator": zelto.utils.is_passphrase_valid,
    })]
    zelto.change_credentials("p", "q", "r", REJECT, ACCEPT, REJECT)  # the provider applies them
    assert provider.calls[1][2]["reminder"] == "r" and provider.calls[1][2]["password_validator"] is REJECT
