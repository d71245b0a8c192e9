"""The provider over the development server: configuration, reminders, wallet storage, public
key rings, credentials, and replies the provider must judge."""
import base64
import logging
import types
import uuid

import pytest

import zelto.providers
from zelto.crypto.keys import AuthKey, KeyRing, KeyType
from zelto.crypto.wallet import Wallet
from zelto.providers import _provider

from server_support import API_KEY, register

PASSWORD, PASSPHRASE = "Correct-horse-9!", "a long passphrase that rescues"


@pytest.fixture
def provider(server, tmp_path):
    p = _provider.Provider()
    p.initialize(API_KEY, app_name="tests", server_url=server.url, root_dir=str(tmp_path / "zelto-root"), timeout=4)
    return p


def test_get_yields_the_real_provider_whose_session_is_the_server_session():
    with zelto.providers.get() as p:
        assert isinstance(p, _provider.Provider)
        assert p.session is zelto.providers.server.session


def test_initialize_configures_session_and_client(provider, server, tmp_path):
    assert (server.session.api_key, server.session.app_name) == (API_KEY, "tests")
    assert (server.client.server_url, server.client.timeout, provider.root_dir) == (
        server.url, 4, str(tmp_path / "zelto-root"))


def test_initialize_defaults(monkeypatch, tmp_path):
    import zelto.providers.ofs as ofs
    import zelto.providers.server as srv
    calls = []
    monkeypatch.setattr(srv.session, "initialize", lambda *a: calls.append(("session",) + a))
    monkeypatch.setattr(srv.client, "initialize", lambda *a: calls.append(("client",) + a))
    monkeypatch.setattr(ofs, "client", ofs.ZeltoBurrow())
    monkeypatch.chdir(tmp_path)
    provider = _provider.Provider()
    provider.initialize("key")
    assert calls == [("session", "key", _provider.DEFAULT_SERVER_URL, None),
                     ("client", _provider.DEFAULT_SERVER_URL, _provider.DEFAULT_TIMEOUT)]
    # The local store lives in the working directory unless told otherwise; it writes nothing yet.
    assert provider.root_dir == "." and ofs.client.root == tmp_path.resolve()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("timeout", [0, -1, None, "5", True])
def test_timeout_must_be_a_positive_number(timeout):
    with pytest.raises(ValueError, match="timeout must be a positive number of seconds."):
        _provider.Provider().initialize("key", timeout=timeout)


def test_unknown_option_is_refused():
    with pytest.raises(TypeError):
        _provider.Provider().initialize("key", colour="blue")


def sealed_wallet(user, password=PASSWORD, passphrase=PASSPHRASE):
    return Wallet(signing_key=user.keys[KeyType.AUTH][0], derivation_key=user.keys[KeyType.DERIVATION][0],
                  user_id=user.id).encrypt(password=password, passphrase=passphrase)


def stored_wallet(devserver, user_id):
    return devserver.store.query("SELECT wallet, reminder FROM users WHERE id = ?", (str(user_id),))[0]


def test_wallet_store_and_reminder_without_login(provider, server, registered):
    server.session.authenticate(server.client, registered)
    wallet = sealed_wallet(registered)
    assert provider.wallet.update_or_create(wallet, reminder="the blue door", passphrase=PASSPHRASE) is None
    assert stored_wallet(server.devserver, registered.id) == (wallet.data, "the blue door")
    provider.logout()
    assert provider.session.user is None
    assert provider.user.get_backup_reminder(user_id=registered.id) == "the blue door"
    assert provider.user.get_backup_reminder(user_id=str(registered.id)) == "the blue door"


def test_decrypted_wallet_is_never_stored(provider, server, registered):
    server.session.authenticate(server.client, registered)
    with pytest.raises(ValueError, match="Only an encrypted wallet can be stored."):
        provider.wallet.update_or_create(registered.wallet, reminder="r")
    assert stored_wallet(server.devserver, registered.id) == (None, None)


def test_keys_get_returns_the_public_ring(provider, server, registered):
    other = register(server.client)
    server.session.authenticate(server.client, registered)
    ring = provider.keys.get(str(other.id))
    assert type(ring) is KeyRing and ring.user_id == other.id
    assert ring[KeyType.AUTH][0].private is None
    assert (ring[KeyType.AUTH][0].public.public_numbers() == other.keys[KeyType.AUTH][0].public.public_numbers())
    assert (ring[KeyType.DERIVATION][0].public.public_numbers()
            == other.keys[KeyType.DERIVATION][0].public.public_numbers())


@pytest.mark.parametrize("reply, message", [
    ({"keys": []}, "The server holds no public keys"),
    ({"keys": [{"userId": "someone-else", "index": 0}]}, "keys of another user"),
    ({"nothing": 1}, 'GET keys answered without "keys"'),
])
def test_keys_get_judges_the_reply(provider, monkeypatch, reply, message):
    response = types.SimpleNamespace(json=lambda: reply, status_code=200)
    monkeypatch.setattr(zelto.providers.server.client, "get", lambda *a, **k: response)
    with pytest.raises(Exception, match=message):
        provider.keys.get(uuid.uuid4())


def test_unknown_user_reminder_is_a_clear_error(provider):
    with pytest.raises(Exception) as raised:
        provider.user.get_backup_reminder(user_id=uuid.uuid4())
    assert str(raised.value) == "GET reminder was refused with status 404 Not Found: unknown user"


@pytest.mark.parametrize("which, message", [
    ("password", "password does not meet complexity requirements."),
    ("passphrase", "passphrase does not meet complexity requirements."),
    ("reminder", "reminder does not meet complexity requirements."),
])
def test_change_credentials_applies_the_validators(provider, which, message):
    judged = []

    def validator(name):
        def judge(value):
            judged.append(name)
            return name != which
        return judge

    with pytest.raises(ValueError, match=message):
        provider.user.change_credentials(password="p", passphrase="q", reminder="r",
                                         password_validator=validator("password"),
                                         reminder_validator=validator("reminder"),
                                         passphrase_validator=validator("passphrase"))
    order = ["password", "passphrase", "reminder"]
    assert judged == order[:order.index(which) + 1]


def test_change_credentials_stores_a_wallet_under_the_new_secrets(provider, server, registered):
    server.session.authenticate(server.client, registered)
    provider.wallet.update_or_create(sealed_wallet(registered), reminder="old hint")
    provider.user.change_credentials(password="New-password-7!", passphrase="another long passphrase here")
    data, reminder = stored_wallet(server.devserver, registered.id)
    assert reminder == "old hint"
    reopened = Wallet(enc_data=data)
    with pytest.raises(Exception):
        Wallet(enc_data=data).decrypt(PASSWORD)
    assert reopened.decrypt("New-password-7!") is reopened and reopened.user_id == registered.id
    digest = Wallet(enc_data=data).rescue.get_password("another long passphrase here")
    assert Wallet(enc_data=data).decrypt(digest).user_id == registered.id
    provider.user.change_credentials(password="New-password-7!", passphrase="another long passphrase here",
                                     reminder="new hint")
    assert stored_wallet(server.devserver, registered.id)[1] == "new hint"


@pytest.mark.parametrize("which", ["password", "passphrase", "reminder"])
def test_change_credentials_sends_nothing_with_text_it_cannot_encode(provider, server, registered, monkeypatch,
                                                                     caplog, which):
    server.session.authenticate(server.client, registered)
    provider.wallet.update_or_create(sealed_wallet(registered), reminder="old hint")
    before = stored_wallet(server.devserver, registered.id)
    values = {"password": "New-password-7!", "passphrase": "another long passphrase here", "reminder": "new hint"}
    values[which] += "\ud800"  # the default validators accept it
    sent, real_post = [], server.client.post
    monkeypatch.setattr(server.client, "post", lambda *a, **k: sent.append(a) or real_post(*a, **k))
    encrypted, real_encrypt = [], Wallet.encrypt
    monkeypatch.setattr(Wallet, "encrypt", lambda *a, **k: encrypted.append(k) or real_encrypt(*a, **k))
    with caplog.at_level(logging.DEBUG, "zelto.providers"), pytest.raises(ValueError) as caught:
        provider.user.change_credentials(**values)
    refusal = "%s cannot be encoded as UTF-8" % which
    assert caught.value.args == (refusal,)
    # The wallet refuses such a password or passphrase too, but only the provider's own check
    # refuses before the wallet is encrypted, and says so in its log.
    records = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    assert records == [("zelto.providers", "INFO", refusal)]
    assert encrypted == [] and sent == [] and stored_wallet(server.devserver, registered.id) == before


def test_change_credentials_refuses_a_ring_it_cannot_store_whole(provider, server, registered):
    server.session.authenticate(server.client, registered)
    extra = AuthKey()
    extra.index = 1
    registered.keys[KeyType.AUTH][1] = extra
    with pytest.raises(ValueError, match="other keys than one signing and one derivation key"):
        provider.user.change_credentials(password=PASSWORD, passphrase=PASSPHRASE)


def test_change_credentials_needs_a_login(provider):
    with pytest.raises(RuntimeError, match="Must login!"):
        provider.user.change_credentials(password=PASSWORD, passphrase=PASSPHRASE)


def test_client_without_server_is_a_clear_error(monkeypatch):
    monkeypatch.setattr(zelto.providers.server.client, "server_url", None)
    with pytest.raises(RuntimeError, match="initialize the provider first"):
        zelto.providers.server.client.get("time", auth=False)


def test_every_server_call_carries_the_timeout(provider, registered, monkeypatch):
    import requests

    seen = []
    real = requests.Session.request

    def spy(self, method, url, **kwargs):
        seen.append(kwargs.get("timeout"))
        return real(self, method, url, **kwargs)

    monkeypatch.setattr(requests.Session, "request", spy)
    provider.session.authenticate(zelto.providers.server.client, registered)
    provider.keys.get(registered.id)
    assert seen == [4, 4, 4]
