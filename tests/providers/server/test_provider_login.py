"""The provider's login and account operations with the front's User, over the development
server: password and passphrase ways in, wrong secrets, a wallet of another user, deletion."""
import base64
import uuid

import pytest

import zelto.providers.server as srv
from zelto.crypto.aes import DecryptionError
from zelto.crypto.keys import AuthKey, DerivationKey, KeyType
from zelto.providers import _provider
from zelto.user import User

from server_support import API_KEY

PASSWORD, PASSPHRASE = "Correct-horse-9!", "a long passphrase that rescues"


@pytest.fixture
def provider(server):
    p = _provider.Provider()
    p.initialize(API_KEY, server_url=server.url, app_name="tests", root_dir=None)
    return p


@pytest.fixture
def account(provider):
    """A user created and stored as the front does it, then logged out."""
    user = provider.user.create(signing_key=AuthKey(), derivation_key=DerivationKey())
    assert isinstance(user, User) and not user.wallet.encrypted
    assert provider.login(user=user) is user and provider.session.user is user
    user.wallet.encrypt(password=PASSWORD, passphrase=PASSPHRASE)
    provider.wallet.update_or_create(user.wallet, reminder="hint", passphrase=PASSPHRASE)
    provider.logout()
    assert provider.session.user is None
    return user


@pytest.mark.parametrize("secrets", [{"password": PASSWORD}, {"passphrase": PASSPHRASE},
                                     {"password": PASSWORD, "passphrase": "not consulted"}])
def test_login_opens_the_server_wallet(provider, account, secrets):
    user = provider.login(account.id, **secrets)
    assert provider.session.user is user and user.id == account.id and user.wallet.encrypted is False
    signing = user.keys[KeyType.AUTH][0]
    assert signing.private.private_numbers() == account.keys[KeyType.AUTH][0].private.private_numbers()
    assert provider.session.token and provider.session.key is signing


@pytest.mark.parametrize("secrets", [{"password": "wrong-password-1!"}, {"passphrase": "wrong passphrase here"}])
def test_wrong_secret_logs_nobody_in(provider, account, secrets):
    with pytest.raises(DecryptionError):
        provider.login(account.id, **secrets)
    assert provider.session.user is None


def test_a_failed_login_logs_out_whoever_was_logged_in(provider, account):
    other = provider.user.create(signing_key=AuthKey(), derivation_key=DerivationKey())
    provider.login(user=other)
    with pytest.raises(DecryptionError):
        provider.login(account.id, password="wrong-password-1!")
    assert provider.session.user is None and provider.session.token is None


def test_login_needs_a_secret(provider, account):
    with pytest.raises(ValueError):
        provider.login(account.id)


def test_a_wallet_of_another_user_is_refused(provider, account, monkeypatch):
    other = provider.user.create(signing_key=AuthKey(), derivation_key=DerivationKey())
    other.wallet.encrypt(password=PASSWORD, passphrase=PASSPHRASE)
    real_get = srv.client.get

    def swapped(path, params=None, auth=True):
        reply = real_get(path, params=params, auth=auth)
        if path == "wallet":
            body = {"wallet": base64.b64encode(other.wallet.data).decode()}
            reply.json = lambda: body
        return reply

    monkeypatch.setattr(srv.client, "get", swapped)
    with pytest.raises(ValueError, match="belongs to another user"):
        provider.login(account.id, password=PASSWORD)
    assert provider.session.user is None


def test_unknown_user_is_a_clear_error(provider):
    with pytest.raises(Exception) as raised:
        provider.login(uuid.uuid4(), password=PASSWORD)
    assert str(raised.value) == "GET wallet was refused with status 404 Not Found: unknown user"


def test_delete_removes_the_account(provider, account, server):
    user = provider.login(account.id, password=PASSWORD)
    assert provider.user.delete(user) is None
    provider.logout()
    with pytest.raises(Exception, match="404"):
        provider.user.get_backup_reminder(user_id=account.id)
    assert server.devserver.store.query("SELECT count(*) FROM keys WHERE user_id = ?", (str(account.id),)) == [(0,)]
