"""The provider's local side over the development server and a real OFS tree: the wallet copy,
the user's database opened at login, other users' public keys mirrored locally, the column key
changing with the local user, the raw database file holding no plaintext, and logins, deletions
and re-initializations that fail half-way."""
import base64
import datetime
import json
import logging
import os
import pathlib
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading
import uuid

import construct
import pytest
import sqlalchemy as sa
from alembic.util import CommandError
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import zelto
import zelto.providers
import zelto.providers.ofs as ofs
import zelto.providers.server
import zelto.providers.server.events as events
from zelto.access import Access
from zelto.crypto.container import ContainerKeys
from zelto.crypto.keys import KeyType
from zelto.crypto.seal import SEAL
from zelto.crypto.wallet import Wallet
from zelto.providers import _provider
from zelto.providers.ofs import database, models

REPO = pathlib.Path(__file__).resolve().parents[3]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from devserver.server import DevServer  # noqa: E402

API_KEY = "ofs-tests-" + uuid.uuid4().hex
PASSWORD, PASSPHRASE, REMINDER = "Correct-horse-9!", "a long passphrase that rescues", "the blue door"
NOW = datetime.datetime(2026, 12, 17, 14, 30, tzinfo=datetime.timezone.utc)


@pytest.fixture(scope="module")
def devserver(tmp_path_factory):
    server = DevServer(("127.0.0.1", 0), str(tmp_path_factory.mktemp("ofs-devserver") / "server.db"), [API_KEY])
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def root(tmp_path):
    return tmp_path / "local store"


@pytest.fixture
def front(devserver, root, monkeypatch):
    """The process-wide provider, a fresh one, initialised with a local store under `root`."""
    provider = _provider.Provider()
    monkeypatch.setattr(zelto.providers, "provider", provider)
    monkeypatch.setattr(ofs, "client", ofs.burrow.ZeltoBurrow())
    zelto.initialize(API_KEY, fips=False, app_name="ofs-tests", server_url=devserver.url, root_dir=str(root),
                     timeout=10)
    yield provider
    zelto.providers.server.session.logout()
    if provider.database is not None:
        provider.logout()
    models.get_sa_key.cache_clear()


def new_user():
    return zelto.create(PASSWORD, REMINDER, PASSPHRASE)


def wallet_copy(user_id):
    return ofs.client.get_file_path(seed=f"{user_id}SdkWallet".encode())


@pytest.fixture
def bare_provider(devserver, monkeypatch):
    """A fresh process-wide provider and OFS client, not yet initialised."""
    provider = _provider.Provider()
    monkeypatch.setattr(zelto.providers, "provider", provider)
    monkeypatch.setattr(ofs, "client", ofs.burrow.ZeltoBurrow())
    yield provider
    zelto.providers.server.session.logout()
    if provider.database is not None:
        provider.logout()


def test_root_dir_none_means_no_local_store(bare_provider, devserver, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    zelto.initialize(API_KEY, fips=False, server_url=devserver.url, root_dir=None)
    new_user()
    assert bare_provider.root_dir is None and bare_provider.database is None and ofs.session.user is None
    assert list(tmp_path.iterdir()) == []
    zelto.logout()


def test_the_local_store_defaults_to_the_working_directory(bare_provider, devserver, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    zelto.initialize(API_KEY, fips=False, server_url=devserver.url)
    user = new_user()
    assert bare_provider.root_dir == "."
    assert bare_provider.database.path.is_relative_to(tmp_path.resolve())
    assert wallet_copy(user.id).is_relative_to(tmp_path.resolve()) and wallet_copy(user.id).exists()
    zelto.logout()


def tree_modes(root):
    """The permission bits of root and of everything below it, by kind."""
    modes = {"dir": {stat.S_IMODE(root.stat().st_mode)}, "file": set()}
    for path in root.rglob("*"):
        modes["dir" if path.is_dir() else "file"].add(stat.S_IMODE(path.lstat().st_mode))
    return modes


def test_the_local_store_is_private_whatever_the_umask(bare_provider, devserver, tmp_path, umask):
    root = tmp_path / "new" / "store"
    zelto.initialize(API_KEY, fips=False, server_url=devserver.url, root_dir=str(root))
    user = new_user()
    s = bare_provider.database.session
    s.add(models.User(id=str(user.id)))
    s.commit()
    zelto.logout()
    assert wallet_copy(user.id).exists() and database.get_file_path(user.id).exists()
    assert tree_modes(tmp_path / "new") == {"dir": {0o700}, "file": {0o600}}


def test_a_root_whose_name_is_not_utf8_holds_the_whole_local_store(bare_provider, devserver, tmp_path,
                                                                   caplog):
    root = tmp_path / os.fsdecode(b"store-\xff")  # a name of bytes that are not UTF-8, as text
    caplog.set_level(logging.DEBUG, "zelto")  # every record that names a path is made
    zelto.initialize(API_KEY, fips=False, server_url=devserver.url, root_dir=str(root), timeout=10)
    assert "OFS created at %s" % root in caplog.messages
    bob = new_user()
    zelto.logout()
    alice = new_user()
    zelto.logout()
    alice = zelto.login(alice.id, password=PASSWORD)
    assert same_keys(bare_provider.keys.get(bob.id), bob)  # mirrored into alice's database
    s = bare_provider.database.session
    s.add(models.User(id=str(bob.id)))
    s.commit()
    assert [u.id for u in s.query(models.User)] == [str(bob.id)]
    assert key_rows(bare_provider, bob.id) == public_ring(bob)
    assert bare_provider.database.path.is_relative_to(root) and wallet_copy(alice.id).is_relative_to(root)
    zelto.logout()
    assert os.listdir(os.fsencode(tmp_path)) == [b"store-\xff"]
    assert tree_modes(root) == {"dir": {0o700}, "file": {0o600}}
    assert zelto.login(alice.id, password=PASSWORD).id == alice.id
    places = [bare_provider.database.path, wallet_copy(alice.id)]
    zelto.delete()
    assert not any(place.exists() for place in places)


def test_login_opens_the_users_database_and_logout_closes_it(front, root):
    user = new_user()  # create logs the new user in
    assert ofs.session.user is user and front.database is not None
    assert front.database.path == database.get_file_path(user.id) and front.database.path.is_relative_to(root)
    assert wallet_copy(user.id).read_bytes() == user.wallet.data  # the stored wallet is kept locally
    key = models.get_sa_key()
    assert key == zelto.crypto.KDF2(zelto.crypto.to_der_private(user.keys[KeyType.AUTH][0].private))
    zelto.logout()
    assert ofs.session.user is None and front.database is None
    assert models.get_sa_key.cache_info().currsize == 0


def test_login_takes_the_servers_wallet_and_leaves_an_equal_copy_alone(front, monkeypatch):
    user = new_user()
    zelto.logout()
    copy = wallet_copy(user.id).read_bytes()
    asked, written = [], []
    real_get = zelto.providers.server.client.get
    monkeypatch.setattr(zelto.providers.server.client, "get",
                        lambda path, *a, **k: asked.append(path) or real_get(path, *a, **k))
    monkeypatch.setattr(ofs.client, "write_bytes", lambda *a, **k: written.append(a))
    for secret in ({"password": PASSWORD}, {"passphrase": PASSPHRASE}):
        assert zelto.login(str(user.id), **secret).id == user.id
        zelto.logout()
    assert asked.count("wallet") == 2 and written == [] and wallet_copy(user.id).read_bytes() == copy


def test_credentials_changed_elsewhere_end_the_old_ones_here(front):
    user = new_user()
    zelto.change_credentials("Another-pass-7!", "another passphrase for later", "new door")
    # Another machine changed the credentials: this one still holds the former copy.
    current = wallet_copy(user.id).read_bytes()
    stale = Wallet(signing_key=user.keys[KeyType.AUTH][0], derivation_key=user.keys[KeyType.DERIVATION][0],
                   user_id=user.id).encrypt(password=PASSWORD, passphrase=PASSPHRASE).data
    wallet_copy(user.id).write_bytes(stale)
    zelto.logout()
    for old, refusal in (({"password": PASSWORD}, "Failed to decrypt the key file.  Check password."),
                         ({"passphrase": PASSPHRASE}, "Failed to decrypt the key file rescue.  Check passphrase.")):
        with pytest.raises(zelto.crypto.aes.DecryptionError) as caught:
            zelto.login(str(user.id), **old)
        assert caught.value.args == (refusal,)
        assert front.session.user is None and front.database is None
    assert wallet_copy(user.id).read_bytes() == stale  # nothing written by a login that failed
    assert zelto.login(str(user.id), password="Another-pass-7!").id == user.id
    assert wallet_copy(user.id).read_bytes() == current


def another_users_wallet(user):
    """A wallet encrypted under the user's password that belongs to someone else."""
    other = Wallet(signing_key=zelto.crypto.keys.AuthKey(), derivation_key=zelto.crypto.keys.DerivationKey(),
                   user_id=uuid.uuid4())
    return other.encrypt(password=PASSWORD, passphrase=PASSPHRASE).data


def undecryptable_wallet(user):
    """The user's stored wallet with its encrypted part cut short."""
    return wallet_copy(user.id).read_bytes()[:-40]


@pytest.mark.parametrize("tampered, error, message", [
    # Refused by the owner check itself, before the server could refuse the other user's keys.
    (another_users_wallet, ValueError, "The wallet received for the user belongs to another user."),
    (undecryptable_wallet, construct.StreamError, "Error in path (parsing) -> rescue -> encrypted"),
], ids=["another-users-wallet", "undecryptable-wallet"])
def test_a_tampered_wallet_reply_is_never_kept(front, monkeypatch, tampered, error, message):
    user = new_user()
    zelto.logout()
    copy = wallet_copy(user.id).read_bytes()
    forged = tampered(user)
    client = zelto.providers.server.client
    real_get = client.get

    def forging(path, *args, **kwargs):
        reply = real_get(path, *args, **kwargs)
        if path == "wallet":
            body = {"wallet": base64.b64encode(forged).decode()}
            reply.json = lambda: body
        return reply

    monkeypatch.setattr(client, "get", forging)
    with pytest.raises(error) as caught:
        zelto.login(str(user.id), password=PASSWORD)
    assert type(caught.value) is error and str(caught.value).startswith(message)
    assert front.session.user is None and wallet_copy(user.id).read_bytes() == copy
    monkeypatch.setattr(client, "get", real_get)
    # One forged reply does not lock the device out: the next honest login works.
    assert zelto.login(str(user.id), password=PASSWORD).id == user.id


def test_a_copy_of_another_wallet_on_the_device_does_not_stop_login(front):
    user = new_user()
    zelto.logout()
    server_copy = wallet_copy(user.id).read_bytes()
    wallet_copy(user.id).write_bytes(another_users_wallet(user))
    assert zelto.login(str(user.id), password=PASSWORD).id == user.id
    assert wallet_copy(user.id).read_bytes() == server_copy


def key_rows(front, user_id):
    rows = front.database.session.query(models.Key).filter_by(user_id=user_id).all()
    return sorted((r.key_type, r.index, r.active, bytes(r.pub_key)) for r in rows)


def public_ring(user):
    return sorted((kind, 0, True, user.keys[kind][0].public.public_bytes(Encoding.PEM, PublicFormat.SubjectPublicKeyInfo))
                  for kind in (KeyType.AUTH, KeyType.DERIVATION))


def same_keys(ring, user):
    return all(ring[kind][0].public.public_numbers() == user.keys[kind][0].public.public_numbers()
               for kind in (KeyType.AUTH, KeyType.DERIVATION))


def test_other_users_keys_come_from_the_server_and_are_mirrored(front, monkeypatch):
    bob = new_user()
    new_user()  # logged in now
    for _ in range(2):  # a second look-up replaces the rows, it does not add to them
        ring = front.keys.get(bob.id)
        assert ring.user_id == bob.id and same_keys(ring, bob)
        assert key_rows(front, bob.id) == public_ring(bob)

    monkeypatch.setattr(zelto.providers.server.client, "get",
                        lambda *a, **k: (_ for _ in ()).throw(ConnectionError("server unreachable")))
    with pytest.raises(ConnectionError):  # the table is no stand-in for the server
        front.keys.get(str(bob.id))


def test_keys_moved_between_rows_of_the_table_are_not_used(front):
    bob, mallory = new_user(), new_user()
    new_user()  # alice, logged in now
    front.keys.get(bob.id), front.keys.get(mallory.id)
    bob_rows, mallory_rows = ([r.id for r in front.database.session.query(models.Key).filter_by(user_id=u.id)]
                              for u in (bob, mallory))
    front.database.session.close()
    # Whoever can write the file moves Mallory's key cells onto Bob's rows; no key is needed (the
    # kind's cells are equal for equal kinds, which pairs the rows up).
    with sqlite3.connect(front.database.path) as raw:
        cells = {i: raw.execute("SELECT pub_key, key_type FROM keys WHERE id = ?", (i,)).fetchone()
                 for i in bob_rows + mallory_rows}
        for b, m in zip(sorted(bob_rows, key=lambda i: cells[i][1]), sorted(mallory_rows, key=lambda i: cells[i][1])):
            assert cells[b][1] == cells[m][1]
            raw.execute("UPDATE keys SET pub_key = ? WHERE id = ?", (cells[m][0], b))
    raw.close()
    assert key_rows(front, bob.id) == sorted((k, i, a, p) for k, i, a, p in public_ring(mallory))

    ring = front.keys.get(bob.id)
    assert same_keys(ring, bob) and not same_keys(ring, mallory)
    assert key_rows(front, bob.id) == public_ring(bob)


def test_delete_removes_the_users_local_files(front, monkeypatch):
    user = new_user()
    path, copy = front.database.path, wallet_copy(user.id)
    assert path.exists() and copy.exists()
    monkeypatch.setattr("builtins.input", lambda *a: pytest.fail("delete asked the console"))
    zelto.delete()  # the logged-in user
    assert not path.exists() and not copy.exists()
    assert ofs.session.user is None and front.database is None


SECOND_PROCESS = textwrap.dedent("""
    import base64, json, sys
    import zelto, zelto.providers
    from zelto.providers.ofs import models
    api_key, url, root, user_id, password, bob_id, container_id = sys.argv[1:]
    zelto.initialize(api_key, fips=False, server_url=url, root_dir=root, timeout=10)
    zelto.login(user_id, password=password)
    with zelto.providers.get() as provider:
        s = provider.database.session
        c = s.get(models.Container, container_id)
        grant = c.access[__import__("uuid").UUID(bob_id)]
        access = grant.make_class()
        ring = provider.keys.get(bob_id)
        print(json.dumps({
            "type": c.type, "length": c.length, "portion": c.portion, "synced_at": c.synced_at.isoformat(),
            "grantees": sorted(str(k) for k in c.access),
            "permissions": int(access.permissions), "expiration": access.expiration.isoformat(),
            "created_by": str(access.created_by), "key_blob": base64.b64encode(access.key_blob.raw).decode(),
            "ring_owner": str(ring.user_id), "key_rows": s.query(models.Key).filter_by(user_id=bob_id).count(),
            "users": [u.id for u in s.query(models.User)],
        }))
    zelto.logout()
""")


def test_rows_survive_into_a_new_process_and_stay_encrypted(front, devserver, root):
    bob = new_user()
    alice = new_user()
    bob_ring = front.keys.get(bob.id)
    container_keys = ContainerKeys()
    seal = SEAL(container_id=uuid.uuid4(), container_keys=container_keys, sender_keys=alice.keys,
                recip_keys=bob_ring)
    cid = uuid.uuid4()
    expiry = datetime.datetime(2027, 6, 1, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=-4)))
    label, location, portion = "patient-records-label", "/ofs/secret-location", "header-portion-text"
    s = front.database.session
    s.add(models.User(id=str(alice.id)))
    container = models.Container(id=cid, type=label, length=4096, synced_at=NOW, ofs_location=location,
                                 portion=portion, created_by=alice.id, created_at=NOW)
    container.access[bob.id] = models.ContainerAccess(user_id=bob.id, permissions=139, expires_at=expiry,
                                                      key_blob=seal.raw, created_by=alice.id, created_at=NOW)
    container.access[alice.id] = models.ContainerAccess(user_id=alice.id, permissions=255, key_blob=b"")
    s.add(container)
    s.add(models.Event(id=77, action="added", type="container", date=NOW, container_id=cid,
                       changes={"note": "event-change-text"}))
    s.commit()
    access = s.get(models.ContainerAccess, (bob.id, cid)).make_class()
    assert isinstance(access, Access) and access.key_blob == seal
    db_path = front.database.path
    zelto.logout()

    out = subprocess.run(
        [sys.executable, "-c", SECOND_PROCESS, API_KEY, devserver.url, str(root), str(alice.id), PASSWORD,
         str(bob.id), str(cid)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    read = json.loads(out.stdout.strip().splitlines()[-1])
    assert read == {
        "type": label, "length": 4096, "portion": portion, "synced_at": NOW.isoformat(),
        "grantees": sorted([str(alice.id), str(bob.id)]), "permissions": 139,
        "expiration": expiry.isoformat(), "created_by": str(alice.id),
        "key_blob": base64.b64encode(seal.raw).decode(), "ring_owner": str(bob.id), "key_rows": 2,
        "users": [str(alice.id)],
    }
    # The recipient opens the grant read back in the other process.
    assert SEAL(read["key_blob"]).get_container_keys(bob.keys, sender_keys=alice.keys) == container_keys

    raw = db_path.read_bytes()
    pem = bob_ring[KeyType.AUTH][0].public.public_bytes(Encoding.PEM, PublicFormat.SubjectPublicKeyInfo)
    plaintexts = [label, location, portion, "event-change-text", str(alice.id), alice.id.hex, bob.id.hex,
                  cid.hex, str(cid), "2026-12-17T14:30", "signingKeys", "derivationKeys", pem.decode()[30:90],
                  seal.raw.hex()[:40]]
    for plain in plaintexts:
        assert plain.encode() not in raw, plain
    assert seal.raw[:24] not in raw and pem[30:90] not in raw


def test_two_users_never_read_each_others_rows(front):
    alice = new_user()
    s = front.database.session
    s.add(models.Container(id=uuid.uuid4(), type="alice-only", length=1, synced_at=NOW, portion="p"))
    s.commit()
    alice_db = front.database
    alice_path = alice_db.path

    bob = new_user()  # the local user changes: new database, new column key
    assert front.database.path != alice_path
    assert front.database.session.query(models.Container).count() == 0
    assert models.get_sa_key() == zelto.crypto.KDF2(
        zelto.crypto.to_der_private(bob.keys[KeyType.AUTH][0].private))

    # Bob's key on Alice's file: nothing of hers comes out.
    engine = sa.create_engine(f"sqlite:///{alice_path}")
    with engine.connect() as c:
        try:
            values = [r[0] for r in c.execute(sa.select(models.Container.type))]
        except ValueError:
            values = None
    engine.dispose()
    assert values != ["alice-only"]

    zelto.logout()
    zelto.login(str(alice.id), password=PASSWORD)
    assert [c.type for c in front.database.session.query(models.Container)] == ["alice-only"]


def open_files(path):
    """How many descriptors of this process are open on `path` or its journal files."""
    names = {str(path), f"{path}-journal", f"{path}-wal", f"{path}-shm"}
    fds = pathlib.Path("/proc/self/fd")
    return sum(1 for fd in fds.iterdir() if os.path.realpath(fd) in names)


def garbage(path, tmp_path):
    path.write_bytes(b"not a database at all" * 100)


def directory(path, tmp_path):
    path.unlink()
    path.mkdir()


def link_out(path, tmp_path):
    # A good database outside the tree, reached through a link at the user's place.
    outside = tmp_path / "outside.db"
    outside.write_bytes(path.read_bytes())
    path.unlink()
    path.symlink_to(outside)


def unknown_revision(path, tmp_path):
    with sqlite3.connect(path) as raw:
        raw.execute("UPDATE alembic_version SET version_num = 'f00dfeedbeef'")
    raw.close()


@pytest.mark.parametrize("spoil, error, message", [
    (garbage, sa.exc.DatabaseError, "(sqlite3.DatabaseError) file is not a database"),
    (directory, sa.exc.OperationalError, "(sqlite3.OperationalError) unable to open database file"),
    (link_out, ValueError, "The user's database must be a file below the OFS root, not a link: "),
    (unknown_revision, CommandError, "Can't locate revision identified by 'f00dfeedbeef'"),
], ids=["garbage", "directory", "link-out", "unknown-revision"])
def test_a_login_that_fails_locally_leaves_nobody_logged_in(front, tmp_path, spoil, error, message):
    user = new_user()
    zelto.logout()
    path = database.get_file_path(user.id)
    spoil(path, tmp_path)
    with pytest.raises(error) as caught:
        zelto.login(str(user.id), password=PASSWORD)
    assert type(caught.value) is error and str(caught.value).startswith(message)
    assert front.session.user is None and front.session.token is None
    assert front.database is None and ofs.session.user is None
    assert open_files(path) == 0
    with pytest.raises(RuntimeError, match="Must login!"):
        events.get(type="container")
    if spoil is link_out:
        assert (tmp_path / "outside.db").read_bytes()[:16] == b"SQLite format 3\x00"


class Planted(Exception):
    pass


def failing_once(real):
    calls = []

    def fail_then_work(*args, **kwargs):
        calls.append(args)
        if len(calls) == 1:
            raise Planted()
        return real(*args, **kwargs)

    return fail_then_work


def logout_fails(front, monkeypatch, db_path, copy):
    session = zelto.providers.server.session
    monkeypatch.setattr(session, "logout", failing_once(session.logout))
    return Planted


def closing_fails(front, monkeypatch, db_path, copy):
    monkeypatch.setattr(front.database.engine, "dispose", failing_once(front.database.engine.dispose))
    return Planted


def database_removal_fails(front, monkeypatch, db_path, copy):
    db_path.unlink()
    db_path.mkdir()
    return IsADirectoryError


def wallet_copy_removal_fails(front, monkeypatch, db_path, copy):
    copy.unlink()
    copy.mkdir()
    return IsADirectoryError


DELETE_STEPS = {
    logout_fails: "Failed to log the deleted user out.",
    closing_fails: "Failed to close the deleted user's local database.",
    database_removal_fails: "Failed to remove the deleted user's local database.",
    wallet_copy_removal_fails: "Failed to remove the deleted user's local wallet copy.",
}


@pytest.mark.parametrize("spoil", list(DELETE_STEPS))
def test_delete_runs_every_step_when_one_fails(front, caplog, monkeypatch, spoil):
    user = new_user()
    db_path, copy, engine = front.database.path, wallet_copy(user.id), front.database.engine
    error = spoil(front, monkeypatch, db_path, copy)
    with pytest.raises(error):
        zelto.delete()
    # The failing step is the only one logged; every other one did its work.
    assert [r.getMessage() for r in caplog.records if r.name == "zelto.providers" and r.levelname == "ERROR"] == [
        DELETE_STEPS[spoil]]
    assert (front.session.user is None) is (spoil is not logout_fails)
    assert front.database is None and ofs.session.user is None
    assert (engine.pool.checkedin() == 0) is (spoil is not closing_fails)  # no connection left open
    assert os.path.lexists(db_path) is (spoil is database_removal_fails)
    assert os.path.lexists(copy) is (spoil is wallet_copy_removal_fails)
    if spoil is logout_fails:
        zelto.providers.server.session.logout()
    if spoil is closing_fails:
        engine.dispose()
    with pytest.raises(RuntimeError, match="Must login!"):
        zelto.delete()


def test_initialize_again_logs_the_user_out_first(front, tmp_path, devserver):
    user = new_user()
    db = front.database
    zelto.initialize(API_KEY, fips=False, server_url=devserver.url, root_dir=str(tmp_path / "elsewhere"))
    assert front.session.user is None and front.database is None and ofs.session.user is None
    assert open_files(db.path) == 0
    assert ofs.client.root == (tmp_path / "elsewhere").resolve()
    assert zelto.login(str(user.id), password=PASSWORD).id == user.id
    assert front.database.path.is_relative_to(tmp_path / "elsewhere")
