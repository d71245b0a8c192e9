"""Over real HTTP on 127.0.0.1: a user made through the front logs in against the development
server with its password and, in another process, with its passphrase alone; makes signed requests
(one after its token expired), reads its events and moves bytes through nginx. A DEBUG run of all
of it leaves none of its secrets in any log record."""
import base64
import json
import logging
import subprocess
import sys
import textwrap
import types

import arrow
import pytest

import zelto.providers.server as srv
from zelto import _lobby, user as user_ops
from zelto.providers.server import aws
from zelto.providers.server import events

from server_support import API_KEY

PASSWORD = "Correct-horse-battery-9!"
PASSPHRASE = "seven words that only I would ever say"
REMINDER = "the one about the horse"

CHILD = textwrap.dedent("""
    import json, sys
    from zelto import _lobby
    from zelto.providers.server import events
    import zelto.providers.server as srv
    url, api_key, user_id, passphrase = sys.argv[1:5]
    _lobby.initialize(api_key, fips=False, server_url=url, app_name="child", root_dir=sys.argv[5])
    user = _lobby.login(user_id, passphrase=passphrase)
    found = events.get(type="wallet")
    print(json.dumps({"user": str(user.id), "logged_in": srv.session.user is user,
                      "actions": [e.action for e in found]}))
""")


def test_front_to_server_and_object_store(server, nginx, tmp_path, caplog, zelto_debug, wire_secrets, leak_scan):
    caplog.set_level(logging.DEBUG)
    _lobby.initialize(API_KEY, fips=False, server_url=server.url, app_name="e2e", root_dir=str(tmp_path))

    created = user_ops.create(PASSWORD, REMINDER, PASSPHRASE)
    assert srv.session.user is created and created.wallet.encrypted
    wallet_text = base64.b64encode(created.wallet.data).decode()
    _lobby.logout()
    assert srv.session.user is None
    assert user_ops.get_backup_reminder(created.id) == REMINDER

    me = _lobby.login(str(created.id), password=PASSWORD)
    assert srv.session.user is me and me.id == created.id and not me.wallet.encrypted

    # Registered and wallet stored, then reads (the reminder; the wallet unless a local copy served).
    first = events.get(type="wallet")
    actions = [e.action for e in first]
    assert actions[:3] == ["added", "updated", "accessed"] and set(actions[3:]) <= {"accessed"}

    # The token runs out: the next signed request logs in again by itself.
    old_token = srv.session.token
    srv.session.expires_at = arrow.utcnow().shift(seconds=-1)
    assert events.get(type="wallet") == first
    assert srv.session.token != old_token

    # The passphrase alone, in another process.
    child = subprocess.run([sys.executable, "-c", CHILD, server.url, API_KEY, str(created.id), PASSPHRASE,
                            str(tmp_path / "child")], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    # The other process has no local copy: its login fetched the wallet from the server.
    assert json.loads(child.stdout.splitlines()[-1]) == {"user": str(created.id), "logged_in": True,
                                                          "actions": actions + ["accessed"]}

    # Bytes through nginx, whole and ranged.
    blob = bytes(range(256)) * 64
    url = nginx.url + "containers/%s/blob" % created.id
    aws.put(url, blob)
    assert aws.get(url).content == blob
    assert aws.get(url, 1000, 1999).content == blob[1000:2000]

    # New credentials: the old password no longer opens the stored wallet, the new one does.
    user_ops.change_credentials("Another-password-8!", "a different passphrase for later", "new hint")
    _lobby.logout()
    me = _lobby.login(created.id, password="Another-password-8!")
    assert user_ops.get_backup_reminder() == "new hint"

    user_ops.delete()
    assert srv.session.user is None
    with pytest.raises(Exception, match="404"):
        _lobby.login(created.id, password="Another-password-8!")

    text = "\n".join(r.getMessage() + repr(r.args) for r in caplog.records)
    assert "/events" in text and "PUTing data to" in text
    secrets = [PASSWORD, PASSPHRASE, API_KEY, wallet_text, "Another-password-8!", "a different passphrase for later"]
    secrets += [s for s in wire_secrets if len(s) > 8]
    assert len(wire_secrets) >= 6  # tokens, credentials and login signatures were seen on the wire
    # In any form: urllib3's request lines hold the login signature percent-encoded.
    assert leak_scan(dict(enumerate(secrets)), *caplog.records) == []


# ---------------------------------------------------------------------------------------------
# create: refused before anything is sent, or undone once the account exists
# ---------------------------------------------------------------------------------------------

@pytest.fixture
def front(server, tmp_path, monkeypatch):
    """The front over the development server; every request sent is recorded as (method, url)."""
    import requests

    _lobby.initialize(API_KEY, fips=False, server_url=server.url, app_name="e2e", root_dir=str(tmp_path))
    sent = []
    real = requests.Session.request

    def recording(self, method, url, *args, **kwargs):
        sent.append((method, url))
        return real(self, method, url, *args, **kwargs)

    monkeypatch.setattr(requests.Session, "request", recording)
    return types.SimpleNamespace(sent=sent, accounts=lambda: {
        row[0]: row[1] for row in server.devserver.store.query("SELECT id, wallet FROM users")})


@pytest.mark.parametrize("which", ["password", "passphrase", "reminder"])
def test_create_sends_nothing_with_text_it_cannot_encode(front, which):
    values = {"password": PASSWORD, "reminder": REMINDER, "passphrase": PASSPHRASE}
    values[which] += "\ud800"
    before = front.accounts()
    with pytest.raises(ValueError) as caught:
        user_ops.create(**values)
    assert caught.value.args == ("%s cannot be encoded as UTF-8" % which,)
    assert front.sent == [] and front.accounts() == before and srv.session.user is None


class Refused(Exception):
    pass


@pytest.mark.parametrize("step", ["login", "encrypt", "store"])
def test_a_create_that_fails_after_registering_leaves_nobody_logged_in(front, monkeypatch, step):
    from zelto.crypto.wallet import Wallet

    def refuse(*args, **kwargs):
        raise Refused(step)

    if step == "login":
        monkeypatch.setattr(srv.session, "authenticate", refuse)
    elif step == "encrypt":
        monkeypatch.setattr(Wallet, "encrypt", refuse)
    else:
        real_put = srv.client.put

        def put(path, *args, **kwargs):
            return refuse() if path == "wallet" else real_put(path, *args, **kwargs)

        monkeypatch.setattr(srv.client, "put", put)
    before = front.accounts()
    with pytest.raises(Refused, match="^%s$" % step):
        user_ops.create(PASSWORD, REMINDER, PASSPHRASE)
    assert srv.session.user is None and srv.session.token is None
    left = {user_id: wallet for user_id, wallet in front.accounts().items() if user_id not in before}
    if step == "login":
        # Only that login could have removed the account: it stays registered, without a wallet.
        assert list(left.values()) == [None]
    else:
        assert left == {}
