"""End to end: Alice shares an encrypted container with Bob.

Each user gets P-384 keys kept in a password-protected wallet (with a passphrase rescue). Alice
builds a container, encrypts it, and grants Bob access: the grant seals the container's keys for
Bob, signed by Alice. Bob opens the seal with his own keys and Alice's public keys, and decrypts.
Until the server provider exists, a small in-memory provider stands in for it here.
"""
import logging
import types
import uuid

import zelto.providers
from zelto import crypto
from zelto.access import Access
from zelto.crypto.container import Container, JSONPayload
from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from zelto.crypto.seal import SEAL
from zelto.crypto.wallet import Wallet
from zelto.permissions import DEFAULT_RECIP_PERMISSIONS
from zelto.utils import UUID

logging.basicConfig(level=logging.INFO, format="  [log %(name)s %(levelname)s] %(message)s")


def public_records(ring):
    """The public-key records a server would publish for the keys of a private ring."""
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    records = []
    for kind, label in ((KeyType.AUTH, "auth"), (KeyType.DERIVATION, "derivation")):
        for index, key in ring[kind].items():
            pem = key.public.public_bytes(Encoding.PEM, PublicFormat.SubjectPublicKeyInfo).decode()
            records.append({"keyType": label, "pubKey": pem, "index": index, "active": key.active})
    return records


class User:
    """What the library front will hold for a logged-in user: its id and private key ring."""

    def __init__(self, user_id, wallet):
        self.id = user_id
        self.keys = KeyRing(wallet)


def new_user(name, password, passphrase):
    user_id = UUID(str(uuid.uuid4()))
    wallet = Wallet(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=user_id)
    stored = wallet.encrypt(password, passphrase).data
    print(f"{name}: wallet of {len(stored)} bytes, checksum {wallet.checksum[:16]}...")
    # Logging in later: the stored bytes open with the password...
    opened = Wallet(enc_data=stored).decrypt(password)
    # ...or, with the password forgotten, through the rescue and the passphrase.
    digest = Wallet(enc_data=stored).rescue.get_password(passphrase)
    assert Wallet(enc_data=stored).decrypt(digest).data == opened.data
    return User(user_id, opened)


alice = new_user("Alice", "correct horse 1", "a long and memorable passphrase")
bob = new_user("Bob", "battery staple 2", "another long passphrase here")
directory = {str(u.id): KeyRing(pub_keys=public_records(u.keys), user_id=u.id) for u in (alice, bob)}

# Alice is the logged-in user of the stand-in provider.
zelto.providers.provider = types.SimpleNamespace(
    session=types.SimpleNamespace(user=alice),
    keys=types.SimpleNamespace(get=lambda user_id: directory[str(user_id)]),
)

container = Container(header={"name": "minutes.txt"}, content=b"The meeting moved to Friday.")
container.encrypt()
record = container.data
print(f"Alice: container {container.id} encrypted to {len(record)} bytes, created by {container.created_by}")

grant = Access(bob.id, permissions=DEFAULT_RECIP_PERMISSIONS)
grant.container = container
key_text = grant.key_blob.b64  # sealed for Bob on first read
print(f"Alice: granted Bob {grant!r} with a sealed key of {len(key_text)} Base64 characters")

# Bob receives the record and the grant's key text; the envelope names its sender.
seal = SEAL(seal_data=key_text)
sender = UUID(bytes_le=seal.struct.sender_user_id)
keys = seal.get_container_keys(bob.keys, sender_keys=directory[str(sender)])
received = Container(record)
received.decrypt(keys)
print(f"Bob: opened the seal from {sender} and read {received.header.data} -> {received.content.data!r}")
assert received.content.data == b"The meeting moved to Friday."

# Tampering with one byte of the record is caught before anything is decrypted.
tampered = bytearray(record)
tampered[-60] ^= 1
try:
    Container(bytes(tampered)).decrypt(keys)
except crypto.aes.DecryptionError as error:
    print(f"Bob: a tampered copy was refused: {error}")

# Content can be JSON too.
notes = Container(header=None, content={"items": [1, 2, 3]}, content_cls=JSONPayload)
notes_keys = notes.encrypt()
again = Container(notes.data, JSONPayload)
again.decrypt(notes_keys)
print(f"JSON content round trip: {again.content.data}")
