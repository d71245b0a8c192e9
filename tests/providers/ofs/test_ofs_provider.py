"""The provider's local side over the development server and a real OFS tree: the wallet copy,
the user's database opened at login, other users' public keys kept locally, the column key
changing with the local user, and the raw database file holding no plaintext."""
import base64
import datetime
import json
import pathlib
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest
import sqlalchemy as sa
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import zelto
import zelto.providers
import zelto.providers.ofs as ofs
import zelto.providers.server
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


def test_without_root_dir_there_is_no_local_store(devserver, monkeypatch, tmp_path):
    provider = _provider.Provider()
    monkeypatch.setattr(zelto.providers, "provider", provider)
    client = ofs.burrow.ZeltoBurrow()
    client.ROOT_DIR = tmp_path / "unused"
    monkeypatch.setattr(ofs, "client", client)
    zelto.initialize(API_KEY, fips=False, server_url=devserver.url)
    user = new_user()
    assert provider.root_dir is None and provider.database is None and ofs.session.user is None
    assert not (tmp_path / "unused").exists()
    zelto.logout()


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


def test_login_reads_the_local_wallet_before_the_server(front, monkeypatch):
    user = new_user()
    zelto.logout()
    client = zelto.providers.server.client
    asked = []
    real_get = client.get

    def no_wallet_from_server(path, *args, **kwargs):
        asked.append(path)
        if path == "wallet":
            raise AssertionError("the server was asked for the wallet")
        return real_get(path, *args, **kwargs)

    monkeypatch.setattr(client, "get", no_wallet_from_server)
    again = zelto.login(str(user.id), password=PASSWORD)
    assert again.id == user.id and "wallet" not in asked
    zelto.logout()
    assert zelto.login(str(user.id), passphrase=PASSPHRASE).id == user.id


def test_a_stale_local_wallet_gives_way_to_the_servers(front):
    user = new_user()
    zelto.change_credentials("Another-pass-7!", "another passphrase for later", "new door")
    # Another machine changed the credentials: this one still holds the former copy.
    current = wallet_copy(user.id).read_bytes()
    stale = Wallet(signing_key=user.keys[KeyType.AUTH][0], derivation_key=user.keys[KeyType.DERIVATION][0],
                   user_id=user.id).encrypt(password=PASSWORD, passphrase=PASSPHRASE).data
    wallet_copy(user.id).write_bytes(stale)
    zelto.logout()
    assert zelto.login(str(user.id), password="Another-pass-7!").id == user.id
    assert wallet_copy(user.id).read_bytes() == current


def test_other_users_keys_are_kept_in_the_keys_table(front, monkeypatch):
    bob = new_user()
    alice = new_user()  # logged in now
    ring = front.keys.get(bob.id)
    assert ring.user_id == bob.id
    rows = front.database.session.query(models.Key).filter_by(user_id=bob.id).all()
    assert sorted((r.key_type, r.index, r.active) for r in rows) == sorted(
        [(KeyType.AUTH, 0, True), (KeyType.DERIVATION, 0, True)])

    monkeypatch.setattr(zelto.providers.server.client, "get",
                        lambda *a, **k: (_ for _ in ()).throw(AssertionError("the server was asked")))
    again = front.keys.get(str(bob.id))
    for kind in (KeyType.AUTH, KeyType.DERIVATION):
        assert again[kind][0].public.public_numbers() == bob.keys[kind][0].public.public_numbers()
    assert again.user_id == bob.id and alice.id != bob.id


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
