"""The integrated-encryption envelope: record layout, key choice, and that opening verifies the
sender before anything is agreed or decrypted."""
import logging
import os
import struct
import types
import uuid

import construct
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import zelto.crypto
from zelto.crypto import ies
from zelto.crypto.ies import IESStruct
from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from zelto.crypto.wallet import Wallet
from zelto.utils import UUID

LOGGER = "zelto.crypto.ies"


def pem(key):
    return key.public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


class User:
    """One user's key pairs with their private ring and the public ring others see."""

    def __init__(self, signing=1, derivation=1, inactive=()):
        self.id = uuid.uuid4()
        self.auth = [AuthKey() for _ in range(signing)]
        self.deriv = [DerivationKey() for _ in range(derivation)]

        def records(keys, kind):
            return {str(i): {"key": zelto.crypto.to_pem_private(k.private).decode(), "index": i,
                             "active": (kind, i) not in inactive, "isPublic": False} for i, k in enumerate(keys)}

        data = {"userId": str(self.id), "signingKeys": records(self.auth, "auth"),
                "derivationKeys": records(self.deriv, "deriv")}
        self.private = KeyRing(types.SimpleNamespace(encrypted=False, data=data))
        pub = [{"keyType": "auth", "pubKey": pem(k), "index": i, "active": ("auth", i) not in inactive}
               for i, k in enumerate(self.auth)]
        pub += [{"keyType": "derivation", "pubKey": pem(k), "index": i, "active": ("deriv", i) not in inactive}
                for i, k in enumerate(self.deriv)]
        self.public = KeyRing(pub_keys=pub, user_id=self.id)


@pytest.fixture(scope="module")
def sender():
    return User()


@pytest.fixture(scope="module")
def recipient():
    return User()


@pytest.fixture(scope="module")
def stranger():
    return User()


@pytest.fixture(scope="module")
def envelope(sender, recipient):
    """A 200-byte record sealed for the recipient: (data, container id, envelope bytes)."""
    data, cid = os.urandom(200), uuid.uuid4()
    return data, cid, ies.encrypt(data, sender.private, recipient.public, cid)


def rebuild(raw, **changes):
    values = dict(IESStruct.parse(raw))
    values.update(changes)
    for name in ("derivation_public_key", "iv", "encrypted_key_blob", "signature", "sender_public_key",
                 "sender_user_id"):
        values[name + "_length"] = len(values[name])
    return IESStruct.build(values)


def flip(data, at):
    b = bytearray(data)
    b[at] ^= 0x01
    return bytes(b)


@pytest.fixture
def nothing_decrypted(monkeypatch):
    """Records every key agreement and decryption that opening attempts."""
    calls = []
    real_der, real_decrypt = zelto.crypto.p384.load_der_public_key, zelto.crypto.aes.decrypt
    monkeypatch.setattr(zelto.crypto.p384, "load_der_public_key", lambda k: calls.append("der") or real_der(k))
    monkeypatch.setattr(zelto.crypto.aes, "decrypt", lambda **kw: calls.append("aes") or real_decrypt(**kw))
    return calls


def test_module_constants():
    assert ies.VERSION == 1 and ies.log.name == LOGGER and ies.ecdhe is zelto.crypto.ecdhe
    assert ies.encrypt.__defaults__ == (None,) and ies.decrypt.__defaults__ == (None,)


@pytest.mark.parametrize("size", [0, 200])
def test_round_trip(sender, recipient, size):
    data = os.urandom(size)
    raw = ies.encrypt(data, sender.private, recipient.public)
    assert IESStruct.parse(raw).encrypted_key_blob_length == size
    for sender_ring in (sender.public, sender.private):
        assert ies.decrypt(raw, recipient.private, sender_keys=sender_ring) == data


def test_layout(envelope, sender, recipient):
    data, cid, raw = envelope
    rec = IESStruct.parse(raw)
    assert raw[:8] == b"\x01" + b"\0" * 7 and raw[40:48] == b"\0" * 8 and raw[8:24] == cid.bytes_le
    assert (rec.version, rec.oid, rec.recipient_derivation_key_index, rec.sender_signing_key_index,
            rec.cipher_algorithm_index) == (1, cid.bytes_le, 0, 0, 0)
    assert (rec.iv_length, rec.sender_user_id_length) == (16, 16)
    assert rec.sender_user_id == sender.id.bytes_le
    assert rec.sender_public_key == zelto.crypto.to_der_public(sender.auth[0].public)
    lengths = (rec.derivation_public_key_length, rec.encrypted_key_blob_length, rec.signature_length,
               rec.sender_public_key_length)
    assert len(raw) == 128 + sum(lengths) and IESStruct.build(rec) == raw
    # The signature covers the ciphertext alone, under the sender's signing key.
    zelto.crypto.ecdsa.verify(sender.auth[0].public, rec.encrypted_key_blob, rec.signature)
    # Independently: ECDH of the recipient's key with the ephemeral key, KDF2, AES-CTR.
    ephemeral = serialization.load_der_public_key(rec.derivation_public_key)
    secret = recipient.deriv[0].private.exchange(zelto.crypto.ec.ECDH(), ephemeral)
    key = zelto.crypto.KDF2(secret)
    plain = Cipher(algorithms.AES(key), modes.CTR(rec.iv)).decryptor().update(rec.encrypted_key_blob)
    assert plain == data


def test_each_seal_is_fresh(sender, recipient):
    data = b"same data"
    a, b = (ies.encrypt(data, sender.private, recipient.public) for _ in range(2))
    assert a != b
    assert IESStruct.parse(a).derivation_public_key != IESStruct.parse(b).derivation_public_key
    for raw in (a, b):
        assert ies.decrypt(raw, recipient.private, sender_keys=sender.public) == data


def test_object_id_forms(sender, recipient):
    cid = uuid.uuid4()
    by_text = IESStruct.parse(ies.encrypt(b"x", sender.private, recipient.public, str(cid))).oid
    by_value = IESStruct.parse(ies.encrypt(b"x", sender.private, recipient.public, obj_id=UUID(str(cid)))).oid
    assert by_text == by_value == cid.bytes_le
    random_id = UUID(bytes_le=IESStruct.parse(ies.encrypt(b"x", sender.private, recipient.public)).oid)
    assert random_id.version == 4 and random_id != cid


def test_first_active_keys_are_used_and_named():
    s = User(signing=3, inactive={("auth", 0)})
    r = User(derivation=2, inactive={("deriv", 0)})
    raw = ies.encrypt(data=b"payload", sender_keys=s.private, recip_keys=r.public)
    rec = IESStruct.parse(raw)
    assert (rec.recipient_derivation_key_index, rec.sender_signing_key_index) == (1, 1)
    assert rec.sender_public_key == zelto.crypto.to_der_public(s.auth[1].public)
    assert ies.decrypt(raw, r.private, sender_keys=s.public) == b"payload"
    # A key deactivated since the envelope was made still verifies it.
    s.public[KeyType.AUTH][1].active = False
    assert ies.decrypt(raw, r.private, sender_keys=s.public) == b"payload"


@pytest.mark.parametrize("change", ["blob", "signature", "signature_end"])
def test_tampered_envelope_is_refused_and_logged(caplog, nothing_decrypted, envelope, sender, recipient, change):
    _, cid, raw = envelope
    rec = IESStruct.parse(raw)
    if change == "blob":
        bad = rebuild(raw, encrypted_key_blob=flip(rec.encrypted_key_blob, 17))
    elif change == "signature":
        bad = rebuild(raw, signature=flip(rec.signature, 10))
    else:
        bad = rebuild(raw, signature=rec.signature[:-1])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(zelto.crypto.InvalidSignature):
            ies.decrypt(bad, recipient.private, sender_keys=sender.public)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.ERROR, "Unable to verify signature for container ID: %s" % cid)]
    assert nothing_decrypted == []


def sender_failures(sender, stranger, raw):
    return {
        "no sender ring": (raw, None),
        "another user's ring": (raw, stranger.public),
        "another user's private ring": (raw, stranger.private),
        "sender id names another user": (rebuild(raw, sender_user_id=stranger.id.bytes_le), sender.public),
        "sender id of the wrong length": (rebuild(raw, sender_user_id=sender.id.bytes_le[:15]), sender.public),
    }


@pytest.mark.parametrize("case", ["no sender ring", "another user's ring", "another user's private ring",
                                  "sender id names another user", "sender id of the wrong length"])
def test_wrong_sender_is_refused_and_logged(caplog, nothing_decrypted, envelope, sender, recipient, stranger, case):
    _, cid, raw = envelope
    data, sender_ring = sender_failures(sender, stranger, raw)[case]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(zelto.crypto.InvalidSignature) as info:
            ies.decrypt(data, recipient.private, sender_keys=sender_ring)
    assert type(info.value) is zelto.crypto.InvalidSignature
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.ERROR, "Unable to verify signature for container ID: %s" % cid)]
    assert nothing_decrypted == []


@pytest.mark.parametrize("field", ["version", "cipher_algorithm_index", "sender_public_key", "oid"])
def test_unsigned_fields_do_not_stop_opening(envelope, sender, recipient, stranger, field):
    data, _, raw = envelope
    value = {"version": 7, "cipher_algorithm_index": 3, "oid": uuid.uuid4().bytes_le,
             "sender_public_key": zelto.crypto.to_der_public(stranger.auth[0].public)}[field]
    assert ies.decrypt(rebuild(raw, **{field: value}), recipient.private, sender_keys=sender.public) == data


def recorder(calls, name, real):
    def wrapper(*args, **kwargs):
        calls.append((name, tuple(type(a).__name__ for a in args), tuple(sorted(kwargs))))
        return real(*args, **kwargs)
    return wrapper


@pytest.mark.parametrize("owner, name, seen", [
    # (where the service lives, its name, the calls one seal and one opening make of it)
    ("crypto", "KDF2", [("KDF2", ("bytes",), ())] * 2),
    ("aes", "create_iv", [("create_iv", (), ())]),
    ("aes", "encrypt", [("encrypt", (), ("cipher_key", "data", "iv"))]),
    ("aes", "decrypt", [("decrypt", (), ("cipher_key", "data", "iv"))]),
])
def test_replaced_services_are_called_the_documented_way(monkeypatch, sender, recipient, owner, name, seen):
    calls = []
    target = {"crypto": zelto.crypto, "aes": zelto.crypto.aes}[owner]
    monkeypatch.setattr(target, name, recorder(calls, name, getattr(target, name)))
    data = os.urandom(200)
    raw = ies.encrypt(data, sender.private, recipient.public)
    assert ies.decrypt(raw, recipient.private, sender_keys=sender.public) == data
    assert calls == seen


def test_a_replaced_record_builds_the_envelope(monkeypatch, sender, recipient):
    built = []
    real = IESStruct
    monkeypatch.setattr(ies, "IESStruct", types.SimpleNamespace(
        build=lambda values: built.append(dict(values)) or real.build(values), parse=real.parse))
    raw = ies.encrypt(b"data", sender.private, recipient.public)
    assert [sorted(v) for v in built] == [sorted(real.parse(raw))] and real.build(built[0]) == raw


def test_a_replaced_key_derivation_changes_the_key(monkeypatch, sender, recipient):
    data = os.urandom(64)
    monkeypatch.setattr(zelto.crypto, "KDF2", lambda secret: b"k" * 32)
    raw = ies.encrypt(data, sender.private, recipient.public)
    rec = IESStruct.parse(raw)
    assert Cipher(algorithms.AES(b"k" * 32), modes.CTR(rec.iv)).encryptor().update(data) == rec.encrypted_key_blob
    assert ies.decrypt(raw, recipient.private, sender_keys=sender.public) == data


@pytest.mark.parametrize("index", [True, 2**64, -1])
def test_key_indexes_that_are_no_plain_integers(sender, recipient, index):
    # Indexes come from stored records unchanged; the record itself judges them.
    ring = KeyRing(pub_keys=[], user_id=uuid.uuid4())
    key = recipient.public[KeyType.DERIVATION][0]
    odd = types.SimpleNamespace(public=key.public, index=index, user_id=key.user_id, active=True)
    ring[KeyType.DERIVATION][0] = odd
    if index is True:
        raw = ies.encrypt(b"data", sender.private, ring)
        assert IESStruct.parse(raw).recipient_derivation_key_index == 1
    else:
        with pytest.raises(construct.ConstructError):
            ies.encrypt(b"data", sender.private, ring)


def test_changed_iv_opens_to_other_bytes(envelope, sender, recipient):
    data, _, raw = envelope
    rec = IESStruct.parse(raw)
    out = ies.decrypt(rebuild(raw, iv=flip(rec.iv, 0)), recipient.private, sender_keys=sender.public)
    assert len(out) == len(data) and out != data


def test_wrong_recipient_ring_gives_wrong_bytes(envelope, sender, stranger):
    data, _, raw = envelope
    out = ies.decrypt(raw, stranger.private, sender_keys=sender.public)
    assert len(out) == len(data) and out != data


def test_missing_key_indexes(caplog, envelope, sender, recipient):
    _, _, raw = envelope
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(KeyError):
            ies.decrypt(rebuild(raw, sender_signing_key_index=4), recipient.private, sender_keys=sender.public)
        # The recipient's index is looked up only after the signature verified.
        with pytest.raises(KeyError):
            ies.decrypt(rebuild(raw, recipient_derivation_key_index=4), recipient.private, sender_keys=sender.public)
    assert caplog.records == []


def test_bad_ephemeral_key(envelope, sender, recipient):
    _, _, raw = envelope
    with pytest.raises(ValueError) as info:
        ies.decrypt(rebuild(raw, derivation_public_key=b"\x30\x03junk"), recipient.private, sender_keys=sender.public)
    assert info.value.args == ("Public Key is not an EC P384 key in DER format.",)


def test_appended_bytes_are_ignored(envelope, sender, recipient):
    data, _, raw = envelope
    assert ies.decrypt(raw + b"\0trailing", recipient.private, sender_keys=sender.public) == data


def test_truncated_envelope(caplog, envelope, sender, recipient):
    _, _, raw = envelope
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        for cut in [0, 7, 8, 23, 55, 56, 57, 100, len(raw) // 2, len(raw) - 17, len(raw) - 1]:
            with pytest.raises(construct.StreamError):
                ies.decrypt(raw[:cut], recipient.private, sender_keys=sender.public)
    assert caplog.records == []


def test_announced_length_larger_than_the_input(envelope, sender, recipient):
    _, _, raw = envelope
    huge = raw[:48] + struct.pack("<Q", 2**64 - 1) + raw[56:]
    with pytest.raises(construct.StreamError):
        ies.decrypt(huge, recipient.private, sender_keys=sender.public)


@pytest.mark.parametrize("make, error", [
    (lambda s, r, st: ies.encrypt("text", s.private, r.public), TypeError),
    (lambda s, r, st: ies.encrypt(b"x", s.public, r.public), AttributeError),
    (lambda s, r, st: ies.encrypt(b"x", s.private, User(inactive={("deriv", 0)}).public), ValueError),
    (lambda s, r, st: ies.encrypt(b"x", User(inactive={("auth", 0)}).private, r.public), ValueError),
    (lambda s, r, st: ies.encrypt(b"x", s.private, r.public, "not a uuid"), ValueError),
    (lambda s, r, st: ies.encrypt(b"x", s.private, r.public, 12), AttributeError),
    (lambda s, r, st: ies.encrypt(b"x", s.private), TypeError),
    (lambda s, r, st: ies.decrypt(b"x", r.private, s.public, None), TypeError),
])
def test_encrypt_refusals(caplog, sender, recipient, stranger, make, error):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(error):
            make(sender, recipient, stranger)
    assert caplog.records == []


def test_a_users_ring_from_an_encrypted_wallet_opens_what_was_sealed_for_it(sender):
    uid = uuid.uuid4()
    auth, deriv = AuthKey(), DerivationKey()
    stored = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid).encrypt("pass word 1", "passphrase words").data
    own = KeyRing(Wallet(enc_data=stored).decrypt("pass word 1"))
    public = KeyRing(pub_keys=[{"keyType": "derivation", "pubKey": pem(deriv), "index": 0, "active": True}],
                     user_id=uid)
    raw = ies.encrypt(b"container keys", sender.private, public)
    assert ies.decrypt(raw, own, sender_keys=sender.public) == b"container keys"
