"""Container keys sealed for one recipient: the SEAL's two forms, its text form, and that it
opens only with the recipient's ring and the sender's public ring."""
import base64
import logging
import types
import uuid

import binascii
import construct
import pytest
from cryptography.hazmat.primitives import serialization

import zelto.crypto
from zelto.crypto import ies, seal
from zelto.crypto.container import ContainerKeys
from zelto.crypto.ies import IESStruct
from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyRingSchema, KeyType
from zelto.crypto.seal import SEAL
from zelto.crypto.wallet import Wallet
from zelto.utils import UUID


def pem(key):
    return key.public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


class User:
    """A user as the library sees one: a private ring from a decrypted wallet, and the public
    ring that a local provider would load from its key rows."""

    def __init__(self, through_stored_bytes=False):
        self.id = uuid.uuid4()
        self.auth, self.deriv = AuthKey(), DerivationKey()
        w = Wallet(signing_key=self.auth, derivation_key=self.deriv, user_id=self.id)
        if through_stored_bytes:
            w = Wallet(enc_data=w.encrypt("pass word 1", "a passphrase").data).decrypt("pass word 1")
        self.private = KeyRing(w)
        rows = [types.SimpleNamespace(index=0, active=True, pub_key=pem(self.auth), key_type=KeyType.AUTH,
                                      user_id=self.id),
                types.SimpleNamespace(index=0, active=True, pub_key=pem(self.deriv), key_type=KeyType.DERIVATION,
                                      user_id=self.id)]
        result = KeyRingSchema().load(rows, many=True)
        assert result.errors == {}
        self.public = result.data


@pytest.fixture(scope="module")
def sender():
    return User(through_stored_bytes=True)


@pytest.fixture(scope="module")
def recipient():
    return User(through_stored_bytes=True)


@pytest.fixture(scope="module")
def stranger():
    return User()


@pytest.fixture(scope="module")
def container_keys():
    return ContainerKeys()


@pytest.fixture(scope="module")
def sealed(sender, recipient, container_keys):
    cid = uuid.uuid4()
    return cid, SEAL(container_id=cid, container_keys=container_keys, sender_keys=sender.private,
                     recip_keys=recipient.public)


def test_module_constants():
    assert seal.ContainerKeys is ContainerKeys and seal.ies is ies and seal.VERSION == 1
    assert seal.log.name == "zelto.crypto.seal"
    assert SEAL.__bases__ == (object,) and SEAL.__hash__ is None


def test_create_and_open(sealed, sender, recipient, container_keys):
    cid, s = sealed
    assert s.sender_user_id == sender.id and s.recipient_user_id == recipient.id
    assert s.struct == IESStruct.parse(s.raw) and s.struct.oid == cid.bytes_le
    assert s.struct.encrypted_key_blob_length == 200 == len(bytes(container_keys))
    opened = s.get_container_keys(recipient.private, sender_keys=sender.public)
    assert opened == container_keys and opened is not container_keys
    assert s.get_container_keys(recip_keys=recipient.private, sender_keys=sender.private) == container_keys


def test_text_form_round_trip(sealed, sender, recipient, container_keys):
    _, s = sealed
    assert s.to_bytes() is s.raw and s.b64 == base64.b64encode(s.raw) and base64.b64decode(s.b64) == s.raw
    for text in (s.b64, s.b64.decode()):
        again = SEAL(text)
        assert again == s and again.raw == s.raw and again.struct == s.struct
        assert not hasattr(again, "sender_user_id") and not hasattr(again, "recipient_user_id")
        assert again.get_container_keys(recipient.private, sender_keys=sender.public) == container_keys
    assert SEAL(seal_data=s.b64, container_id="ignored", anything=1) == s
    assert repr(s) == repr(s.raw) and repr(s).startswith("b'")


def test_base64_is_read_without_validation(sealed):
    _, s = sealed
    text = s.b64.decode()
    spaced = "\n".join(text[i:i + 20] for i in range(0, len(text), 20)) + " \n"
    again = SEAL(spaced)
    assert again == s and again.b64 == s.b64
    # What follows the pad characters that close the last group is ignored.
    padded = s if s.b64.endswith(b"=") else SEAL(base64.b64encode(s.raw + b"\0"))
    assert padded.b64.endswith(b"=")
    assert SEAL(padded.b64 + b"AAAA more text") == padded


@pytest.mark.parametrize("seal_data, error", [
    ("no pad", ValueError),
    ("AAAA\u00e9", ValueError),
    (12345, TypeError),
    (["AAAA"], TypeError),
    ("", TypeError),
    (b"", TypeError),
    (None, TypeError),
])
def test_unreadable_text(seal_data, error):
    with pytest.raises(error):
        SEAL(seal_data)


def test_missing_pad_characters_are_refused(sealed):
    _, s = sealed
    text = s.b64.rstrip(b"=")
    if len(text) % 4 == 0:  # pad the envelope so that its text needs "=" to close
        text = base64.b64encode(s.raw + b"\0").rstrip(b"=")
    with pytest.raises(binascii.Error):
        SEAL(text)


@pytest.mark.parametrize("cut", [1, 30, 200])
def test_text_of_a_truncated_envelope(sealed, cut):
    _, s = sealed
    with pytest.raises(construct.StreamError):
        SEAL(base64.b64encode(s.raw[:-cut]))


def test_appended_bytes_stay_in_raw_only(sealed, sender, recipient, container_keys):
    _, s = sealed
    longer = SEAL(base64.b64encode(s.raw + b"tail"))
    assert longer.struct == s.struct and longer.raw == s.raw + b"tail" and longer != s
    assert longer.get_container_keys(recipient.private, sender_keys=sender.public) == container_keys


def test_each_seal_is_fresh(sealed, sender, recipient, container_keys):
    cid, s = sealed
    other = SEAL(container_id=str(cid), container_keys=container_keys, sender_keys=sender.private,
                 recip_keys=recipient.public)
    assert other != s and other.struct.oid == s.struct.oid
    assert other.get_container_keys(recipient.private, sender_keys=sender.public) == container_keys


def test_equality(sealed):
    _, s = sealed
    for other, equal in [(SEAL(s.b64), True), (s.raw, False), (s.b64, False), (None, False)]:
        assert (s == other) is equal and (s != other) is (not equal)
    with pytest.raises(TypeError):
        hash(s)


# ---------------------------------------------------------------------------------------------
# Opening only with the right rings
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("who", ["no sender ring", "another user's ring", "recipient's own ring"])
def test_wrong_sender_ring(caplog, sealed, sender, recipient, stranger, who):
    cid, s = sealed
    ring = {"no sender ring": None, "another user's ring": stranger.public,
            "recipient's own ring": recipient.public}[who]
    with caplog.at_level(logging.DEBUG, logger="zelto.crypto"):
        with pytest.raises(zelto.crypto.InvalidSignature):
            s.get_container_keys(recipient.private, sender_keys=ring)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("zelto.crypto.ies", logging.ERROR, "Unable to verify signature for container ID: %s" % cid)]


def test_sender_ring_without_the_named_index(sealed, recipient):
    _, s = sealed
    with pytest.raises(KeyError):
        s.get_container_keys(recipient.private, sender_keys=KeyRing(pub_keys=[], user_id=uuid.uuid4()))


def test_another_recipient_cannot_open(sealed, sender, stranger):
    _, s = sealed
    # The envelope opens to wrong bytes, which do not read as a container key record.
    with pytest.raises((construct.ConstructError, AssertionError)):
        s.get_container_keys(stranger.private, sender_keys=sender.public)


def test_tampered_text(caplog, sealed, sender, recipient):
    cid, s = sealed
    rec = IESStruct.parse(s.raw)
    blob = bytearray(rec.encrypted_key_blob)
    blob[0] ^= 0x80
    tampered = SEAL(base64.b64encode(IESStruct.build(dict(rec, encrypted_key_blob=bytes(blob)))))
    with caplog.at_level(logging.DEBUG, logger="zelto.crypto"):
        with pytest.raises(zelto.crypto.InvalidSignature):
            tampered.get_container_keys(recipient.private, sender_keys=sender.public)
    assert [r.getMessage() for r in caplog.records] == ["Unable to verify signature for container ID: %s" % cid]


@pytest.mark.parametrize("kwargs", [{"cipher_index": 1}, {"mac_index": 1}, {"cipher_index": 2, "mac_index": 3}])
def test_key_record_indexes_other_than_zero_are_refused(sender, recipient, kwargs):
    s = SEAL(container_id=uuid.uuid4(), container_keys=ContainerKeys(**kwargs), sender_keys=sender.private,
             recip_keys=recipient.public)
    with pytest.raises(AssertionError) as info:
        s.get_container_keys(recipient.private, sender_keys=sender.public)
    assert info.value.args == ()


# ---------------------------------------------------------------------------------------------
# Creating
# ---------------------------------------------------------------------------------------------

@pytest.fixture
def encrypt_calls(monkeypatch):
    calls = []
    real = ies.encrypt
    monkeypatch.setattr(ies, "encrypt", lambda **kw: calls.append(sorted(kw)) or real(**kw))
    return calls


def test_create_hands_ies_all_four_as_keywords(encrypt_calls, sender, recipient, container_keys):
    SEAL(container_id=uuid.uuid4(), container_keys=container_keys, sender_keys=sender.private,
         recip_keys=recipient.public)
    assert encrypt_calls == [["data", "obj_id", "recip_keys", "sender_keys"]]


def inactive_ring(user):
    ring = KeyRing(pub_keys=[{"keyType": "derivation", "pubKey": pem(user.deriv), "index": 0, "active": False}],
                   user_id=user.id)
    return ring


@pytest.mark.parametrize("change, error", [
    (lambda kw, u: kw.update(recip_keys=inactive_ring(u)), AttributeError),
    (lambda kw, u: kw.update(recip_keys=None), AttributeError),
    (lambda kw, u: kw.update(sender_keys=None), AttributeError),
    (lambda kw, u: kw.update(container_keys=None), TypeError),
    (lambda kw, u: kw.pop("container_id"), TypeError),
    (lambda kw, u: kw.update(extra=1), TypeError),
])
def test_create_refusals(encrypt_calls, sender, recipient, container_keys, change, error):
    kwargs = dict(container_id=uuid.uuid4(), container_keys=container_keys, sender_keys=sender.private,
                  recip_keys=recipient.public)
    change(kwargs, recipient)
    with pytest.raises(error):
        SEAL(**kwargs)
    assert encrypt_calls == []


def test_no_arguments_is_a_type_error():
    with pytest.raises(TypeError, match="_create_seal"):
        SEAL()


def test_recipient_id_follows_the_first_active_key(sender, container_keys):
    uid = uuid.uuid4()
    deriv0, deriv1 = DerivationKey(), DerivationKey()
    ring = KeyRing(pub_keys=[{"keyType": "derivation", "pubKey": pem(deriv0), "index": 0, "active": False},
                             {"keyType": "derivation", "pubKey": pem(deriv1), "index": 1, "active": True}],
                   user_id=UUID(str(uid)))
    s = SEAL(container_id=uuid.uuid4(), container_keys=container_keys, sender_keys=sender.private, recip_keys=ring)
    assert s.recipient_user_id == uid and s.struct.recipient_derivation_key_index == 1
