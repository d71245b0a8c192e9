"""End to end: Alice shares an encrypted container with Bob.

The tour starts the development server and an nginx object store on loopback ports, creates two
users with the library front, and has Alice encrypt a container, put its bytes in the object store
and grant Bob access. Bob logs in (with his password, then in a new process with his passphrase
alone), fetches the bytes, opens the grant and reads the container. Both list their events, a
tampered copy is refused, and the local store is shown to hold wallets and databases with none of
the plaintext. Nothing printed is a secret.

Run it with `make demo`; `python examples/tour.py` also works inside the built venv.
"""
import datetime
import json
import logging
import pathlib
import secrets
import subprocess
import sys
import tempfile
import types

logging.basicConfig(level=logging.WARNING, format="       [log %(name)s %(levelname)s] %(message)s")

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

import zelto  # noqa: E402
import zelto.providers  # noqa: E402
import zelto.providers.ofs  # noqa: E402
from devserver.launch import DevServerProcess, Nginx  # noqa: E402
from zelto.access import Access  # noqa: E402
from zelto.crypto.aes import DecryptionError  # noqa: E402
from zelto.crypto.container import Container, JSONPayload  # noqa: E402
from zelto.permissions import DEFAULT_RECIP_PERMISSIONS  # noqa: E402
from zelto.providers.ofs import database, models  # noqa: E402
from zelto.providers.server import aws, events  # noqa: E402
from zelto.utils import UUID  # noqa: E402

# Secrets of the tour: made fresh for every run and never printed.
ALICE = {"password": "Alice-" + secrets.token_urlsafe(12) + "1", "reminder": "the lighthouse in May",
         "passphrase": "alice " + secrets.token_urlsafe(16)}
BOB = {"password": "Bob-" + secrets.token_urlsafe(12) + "2", "reminder": "grandmother's garden",
       "passphrase": "bob " + secrets.token_urlsafe(16)}
HEADER = {"name": "minutes.json", "project": "harbour-lights"}
CONTENT = {"decision": "The launch moves to Friday the 12th.", "attendees": ["Alice", "Bob", "Carol"]}

# Bob's second login, in a process of its own: nothing but his id and his passphrase.
SECOND_DEVICE = r"""
import json, sys
import zelto, zelto.access, zelto.utils
from zelto.crypto.container import Container, JSONPayload
from zelto.providers.server import aws
args = json.loads(sys.stdin.read())
zelto.initialize(args["api_key"], fips=args["fips"], server_url=args["server_url"], app_name="tour-phone",
                 root_dir=args["root_dir"])
bob = zelto.login(args["user_id"], passphrase=args["passphrase"])
grant = json.loads(aws.get(args["grant_url"]).content)
seal = zelto.access.Access(bob.id, key=grant["key"]).key_blob
with zelto.providers.get() as provider:
    sender_keys = provider.keys.get(zelto.utils.UUID(bytes_le=seal.struct.sender_user_id))
container = Container(aws.get(args["container_url"]).content, JSONPayload)
container.decrypt(seal.get_container_keys(bob.keys, sender_keys=sender_keys))
print(json.dumps(container.content.data))
zelto.logout()
"""


def say(who, text):
    print("%-6s %s" % (who + ":", text))


def list_events(who):
    found = events.get(type="wallet")
    say(who, "events: " + ", ".join("%s %s #%d" % (e.type, e.action, e.id) for e in found))


def tour(work):
    """Runs the whole tour in the directory `work`; returns what it made (users, keys, servers'
    credentials and the errors it caught), so that a test can look for every secret."""
    made = types.SimpleNamespace(secrets=dict(ALICE=ALICE, BOB=BOB), errors=[], users=[], container_keys=None)
    server = DevServerProcess(work / "server.db")
    made.api_key = server.api_key
    store = None
    try:
        store = Nginx(work / "nginx")
        say("tour", "development server at %s, object store at %s" % (server.url, store.url))
        root = work / "device"
        zelto.initialize(server.api_key, fips=False, server_url=server.url, app_name="tour", root_dir=str(root))
        say("tour", "FIPS mode stays off: Debian's OpenSSL ships no FIPS provider")

        # Two users; create() leaves the new user logged in.
        bob = zelto.create(BOB["password"], BOB["reminder"], BOB["passphrase"])
        say("Bob", "created %s; reminder on the server: %r" % (bob.id, zelto.get_backup_reminder(bob.id)))
        made.users.append(bob)
        zelto.logout()
        alice = zelto.create(ALICE["password"], ALICE["reminder"], ALICE["passphrase"])
        made.users.append(alice)
        say("Alice", "created %s" % alice.id)

        # Alice encrypts a container under fresh keys and puts its bytes in the object store.
        container = Container(header=HEADER, content=CONTENT, content_cls=JSONPayload)
        made.container_keys = container.encrypt()
        container_url = "%scontainers/%s" % (store.url, container.id)
        aws.put(container_url, container.data)
        say("Alice", "encrypted container %s (%d bytes) and stored it" % (container.id, container.length))

        # The grant: Bob's permissions and an expiry; reading key_blob seals the keys for Bob.
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=7)
        grant = Access(bob.id, permissions=DEFAULT_RECIP_PERMISSIONS, expiration=expires)
        grant.container = container
        key_text = grant.key_blob.b64.decode("ascii")
        grant_url = "%sgrants/%s/%s" % (store.url, container.id, bob.id)
        aws.put(grant_url, json.dumps({"permissions": int(grant.permissions), "expiration": expires.isoformat(),
                                       "key": key_text}).encode())
        say("Alice", "granted Bob %s until %s" % (grant.permissions, expires.date()))

        # Alice keeps the container and the grant in her local database.
        with zelto.providers.get() as provider:
            db = provider.database.session
            db.add(models.Container(id=container.id, type="minutes", length=container.length,
                                    created_at=container.created_at, created_by=container.created_by,
                                    ofs_location=container_url, synced_at=datetime.datetime.now(datetime.timezone.utc),
                                    portion="whole"))
            db.add(models.ContainerAccess(user_id=bob.id, container_id=container.id, permissions=int(grant.permissions),
                                          expires_at=expires, key_blob=grant.key_blob.raw, created_by=alice.id))
            db.commit()
            kept = db.query(models.ContainerAccess).one().make_class()
        alice_files = [database.get_file_path(alice.id), zelto.providers.ofs.client.get_file_path(
            seed=("%sSdkWallet" % alice.id).encode())]
        say("Alice", "local database holds the grant, read back as %r" % kept)
        list_events("Alice")
        zelto.logout()

        # Bob, with his password: fetches the bytes (the header section by a ranged read first).
        bob = zelto.login(str(bob.id), password=BOB["password"])
        received = json.loads(aws.get(grant_url).content)
        first = aws.get(container_url, 0, 63).content
        data = aws.get(container_url).content
        say("Bob", "logged in with his password; ranged read of %d bytes, whole read of %d" % (len(first), len(data)))
        assert data.startswith(first)
        grant = Access(bob.id, permissions=received["permissions"],
                       expiration=datetime.datetime.fromisoformat(received["expiration"]), key=received["key"])
        seal = grant.key_blob
        sender = UUID(bytes_le=seal.struct.sender_user_id)
        with zelto.providers.get() as provider:
            sender_keys = provider.keys.get(sender)
        keys = seal.get_container_keys(bob.keys, sender_keys=sender_keys)
        opened = Container(data, JSONPayload)
        opened.decrypt(keys)
        assert opened.content.data == CONTENT and opened.header.data == HEADER
        say("Bob", "opened the grant from %s (%s) and read %r" % (sender, grant.permissions, opened.header.data["name"]))
        say("Bob", "content: %s" % opened.content.data["decision"])

        # One flipped bit in the content section: refused before anything is decrypted.
        say("Bob", "now a copy with one bit flipped in its content: the library logs an ERROR and refuses it")
        tampered = bytearray(data)
        tampered[-10] ^= 0x01
        try:
            Container(bytes(tampered), JSONPayload).decrypt(keys)
            raise SystemExit("a tampered container was accepted")
        except DecryptionError as error:
            made.errors.append(error)
            say("Bob", "a tampered copy was refused: %s" % error)
        list_events("Bob")
        zelto.logout()

        # A second device: a new process, a new local root, the passphrase alone.
        child = subprocess.run(
            [sys.executable, "-c", SECOND_DEVICE],
            input=json.dumps({"api_key": server.api_key, "fips": False, "server_url": server.url,
                              "root_dir": str(work / "phone"), "user_id": str(bob.id),
                              "passphrase": BOB["passphrase"], "grant_url": grant_url,
                              "container_url": container_url}),
            capture_output=True, text=True, timeout=300)
        if child.returncode != 0:
            raise SystemExit("the second device failed:\n" + child.stderr)
        assert json.loads(child.stdout) == CONTENT
        say("Bob", "on a new device, with his passphrase alone, read the same content again")

        # The local store: files at hashed places; the raw database file holds no plaintext.
        files = sorted(p for p in root.rglob("*") if p.is_file())
        say("tour", "the local store holds %d files at hashed places; Alice's database and wallet:" % len(files))
        for path in alice_files:
            assert path.is_file()
            print("         %s (%d bytes)" % (path.relative_to(root), path.stat().st_size))
        plaintext = [CONTENT["decision"], HEADER["project"], str(container.id), container.id.hex, str(bob.id),
                     bob.id.hex, alice.id.hex, ALICE["password"], BOB["password"]]
        raw = b"".join(p.read_bytes() for p in files)
        found = [text for text in plaintext if text.encode() in raw]
        if found:
            raise SystemExit("plaintext found in the local store")
        say("tour", "none of the %d plaintext values appears in the raw local files" % len(plaintext))
    finally:
        if store is not None:
            store.stop()
        server.stop()
    say("tour", "servers stopped; done.")
    return made


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="zelto-tour-") as work:
        tour(pathlib.Path(work))
