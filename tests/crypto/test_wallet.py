"""The wallet file and its rescue section: layout checked against an independent PBKDF2 and
AES-CTR, the password and passphrase ways in, and what bad input does to a wallet."""
import functools
import hashlib
import os
import struct
import uuid

import construct
import pytest
import simplejson
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

import zelto.crypto
from zelto.crypto import aes, pbkdf2, wallet
from zelto.crypto.hash import get_hash
from zelto.crypto.keys import AuthKey, DerivationKey, Key, KeyRing, KeyType
from zelto.crypto.wallet import VERSION, Wallet, WalletRescue, WalletSectionStruct, WalletStruct
from zelto.utils import UUID

PASSWORD = "correct horse 1"
PASSPHRASE = "a long passphrase that rescues"
KEY_FILE = "Failed to decrypt the key file.  Check password."
RESCUE = "Failed to decrypt the key file rescue.  Check passphrase."


# An independent implementation of the section seal, to check the stored bytes against.
def derive(secret, salt):
    return hashlib.pbkdf2_hmac("sha384", secret.encode("utf-8"), salt, 100000, 32)


def ctr(key, iv, data):
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor().update(data)


def make_section(secret, plaintext, salt=None, iv=None):
    salt = os.urandom(8) if salt is None else salt
    iv = os.urandom(16) if iv is None else iv
    enc = ctr(derive(secret, salt), iv, plaintext)
    return b"".join([struct.pack("<Q", len(salt)), salt, struct.pack("<Q", len(iv)), iv,
                     struct.pack("<Q", len(enc)), enc])


def open_section(secret, section):
    s = WalletSectionStruct.parse(section)
    return ctr(derive(secret, s.salt), s.iv, s.encrypted)


def make_file(ring_section, rescue_section, version=1):
    return struct.pack("<QQQ", version, len(ring_section), len(rescue_section)) + ring_section + rescue_section


@pytest.fixture(scope="module")
def user_keys():
    return AuthKey(), DerivationKey(), uuid.uuid4()


@pytest.fixture(scope="module")
def sealed(user_keys):
    """A wallet made from keys and encrypted once: (wallet, its key-ring map, stored bytes)."""
    auth, deriv, uid = user_keys
    w = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid)
    ring_map = w.data
    assert w.encrypt(PASSWORD, PASSPHRASE) is w
    return w, ring_map, w.data


@pytest.fixture(scope="module")
def digest():
    return get_hash(PASSWORD)


def assert_unchanged(w, stored):
    assert w.encrypted is True and w.data == stored and w._enc_data == stored
    assert w._ptxt_data is None and w.user_id is None


def test_module_constants():
    assert wallet.json is simplejson and wallet.this is construct.this and VERSION == 1
    assert WalletRescue.__init__.__defaults__ == (None, None, 1)
    with pytest.raises(TypeError):
        hash(Wallet(enc_data=b"x"))


# ---------------------------------------------------------------------------------------------
# A new wallet
# ---------------------------------------------------------------------------------------------

def test_new_wallet_holds_the_key_ring_map(user_keys):
    auth, deriv, uid = user_keys
    text_id = str(uid).upper()
    w = Wallet(None, auth, deriv, text_id)
    assert w.encrypted is False and w._enc_data is None and w.user_id == uid and isinstance(w.user_id, UUID)
    data = w.data
    assert list(data) == ["userId", "derivationKeys", "signingKeys"]
    # The id text is kept as it was passed in.
    assert data["userId"] == text_id
    for kind, key in [("signingKeys", auth), ("derivationKeys", deriv)]:
        assert list(data[kind]) == ["0"]
        rec = data[kind]["0"]
        assert list(rec) == ["active", "index", "isPublic", "key"]
        assert rec == {"active": True, "index": 0, "isPublic": False,
                       "key": zelto.crypto.to_pem_private(key.private).decode()}
    # The same map object answers every time: callers may edit it in place.
    assert w.data is data
    assert Wallet(signing_key=auth, derivation_key=deriv, user_id=uid).data["userId"] == str(uid)


@pytest.mark.parametrize("user_id", [None, ""])
def test_wallet_from_keys_needs_a_user_id(user_keys, user_id):
    auth, deriv, _ = user_keys
    with pytest.raises(ValueError) as info:
        Wallet(signing_key=auth, derivation_key=deriv, user_id=user_id)
    assert info.value.args == ("A wallet made from keys needs a user id.",)


# Empty stored bytes count as absent.
@pytest.mark.parametrize("kwargs", [
    {},
    {"enc_data": b""},
    {"enc_data": b"", "user_id": uuid.uuid4()},
    {"signing_key": AuthKey(), "user_id": uuid.uuid4()},
    {"derivation_key": DerivationKey(), "user_id": uuid.uuid4()},
])
def test_wallet_needs_stored_bytes_or_both_keys(kwargs):
    with pytest.raises(ValueError) as info:
        Wallet(**kwargs)
    assert info.value.args == ("A wallet needs its stored bytes or both of its keys.",)


@pytest.mark.parametrize("kwargs, error", [
    # A key without a private half fails where its PEM is made.
    ({"signing_key": AuthKey(), "derivation_key": Key(KeyType.DERIVATION), "user_id": uuid.uuid4()}, AttributeError),
    ({"signing_key": AuthKey(), "derivation_key": DerivationKey(), "user_id": "not a uuid"}, ValueError),
])
def test_new_wallet_refusals(kwargs, error):
    with pytest.raises(error):
        Wallet(**kwargs)


def test_ring_from_a_new_wallet_carries_both_private_keys(user_keys):
    auth, deriv, uid = user_keys
    ring = KeyRing(Wallet(signing_key=auth, derivation_key=deriv, user_id=uid))
    assert ring[KeyType.AUTH][0] == Key(KeyType.AUTH, zelto.crypto.to_pem_private(auth.private))
    assert ring[KeyType.DERIVATION][0] == Key(KeyType.DERIVATION, zelto.crypto.to_pem_private(deriv.private))


# ---------------------------------------------------------------------------------------------
# Stored bytes
# ---------------------------------------------------------------------------------------------

def test_stored_layout_against_an_independent_implementation(sealed, digest):
    w, ring_map, stored = sealed
    text = simplejson.dumps(ring_map).encode("utf-8")
    n = len(text)
    assert len(stored) == 232 + n
    assert struct.unpack_from("<QQQ", stored) == (1, 48 + n, 160)
    record = WalletStruct.parse(stored)
    assert record.version == 1 and w.version == 1
    ring, rescue = record.key_ring, record.rescue
    assert (ring.salt_length, ring.iv_length, ring.encrypted_length) == (8, 16, n)
    assert (rescue.salt_length, rescue.iv_length, rescue.encrypted_length) == (8, 16, 112)
    # The key ring opens under PBKDF2-HMAC-SHA384(digest), the rescue under the passphrase itself.
    ring_bytes = stored[24:24 + 48 + n]
    assert open_section(digest, ring_bytes) == text
    assert open_section(PASSPHRASE, stored[24 + 48 + n:]) == ('{"password": "%s"}' % digest).encode()
    assert WalletStruct.build(record) == stored
    # The map stays in memory while data answers with the bytes.
    assert w.encrypted is True and w._ptxt_data is ring_map and w.user_id is not None


def test_password_opens_and_the_digest_from_the_rescue_opens_too(sealed, user_keys):
    _, ring_map, stored = sealed
    auth, deriv, uid = user_keys
    by_password = Wallet(enc_data=stored)
    assert by_password.decrypt(PASSWORD) is by_password
    assert by_password.encrypted is False and by_password.data == ring_map and by_password.user_id == uid
    assert by_password._enc_data == stored and by_password.decrypt(PASSWORD) is None

    rescue = Wallet(enc_data=stored).rescue
    assert isinstance(rescue, WalletRescue) and rescue.encrypted is True and rescue.version == 1
    recovered = rescue.get_password(PASSPHRASE)
    assert recovered == get_hash(PASSWORD) and rescue.encrypted is False
    by_digest = Wallet(enc_data=stored)
    assert by_digest.decrypt(recovered) is by_digest and by_digest.data == ring_map

    ring = KeyRing(by_digest)
    assert ring.user_id == uid
    assert ring.get_first_valid(KeyType.AUTH) == Key(KeyType.AUTH, zelto.crypto.to_pem_private(auth.private))
    assert ring.get_first_valid(KeyType.DERIVATION).private.private_numbers() == deriv.private.private_numbers()


def test_encrypt_and_decrypt_do_nothing_in_their_target_state(sealed, user_keys):
    _, _, stored = sealed
    auth, deriv, uid = user_keys
    never_opened = Wallet(enc_data=stored)
    assert never_opened.encrypt(PASSWORD, PASSPHRASE) is None and never_opened.data is stored
    fresh = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid)
    assert fresh.decrypt(PASSWORD) is None and fresh.encrypted is False


def test_a_password_that_is_a_digest_is_its_own_digest(user_keys):
    auth, deriv, uid = user_keys
    hex_password = "AB" * 48
    w = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid).encrypt(hex_password, PASSPHRASE)
    record = WalletStruct.parse(w.data)
    ring_bytes = WalletSectionStruct.build(record.key_ring)
    assert simplejson.loads(open_section(hex_password, ring_bytes))["userId"] == str(uid)
    assert Wallet(enc_data=w.data).rescue.get_password(PASSPHRASE) == hex_password


def test_reencrypting_makes_new_bytes_and_a_new_rescue(sealed):
    _, ring_map, stored = sealed
    w = Wallet(enc_data=stored).decrypt(PASSWORD)
    w.data["note"] = "kept"  # members the wallet does not know survive a round trip
    assert w.encrypt("another password", "another passphrase") is w
    assert w.data != stored and w.version == 1 and w.checksum != Wallet(enc_data=stored).checksum
    with pytest.raises(aes.DecryptionError):
        w.rescue.get_password(PASSPHRASE)
    reopened = Wallet(enc_data=w.data).decrypt(w.rescue.get_password("another passphrase"))
    assert reopened.data == dict(ring_map, note="kept")


def test_equality_is_by_stored_bytes(sealed, user_keys):
    _, _, stored = sealed
    auth, deriv, uid = user_keys
    opened = Wallet(enc_data=stored).decrypt(PASSWORD)
    new1 = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid)
    new2 = Wallet(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=uuid.uuid4())
    again = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid).encrypt(PASSWORD, PASSPHRASE)
    cases = [
        (Wallet(enc_data=stored), opened, True),
        (new1, new2, True),
        (Wallet(enc_data=stored), again, False),
        (Wallet(enc_data=stored), stored, False),
        (new1, None, False),
    ]
    for left, right, equal in cases:
        assert (left == right) is equal and (left != right) is (not equal)
    assert again.checksum != Wallet(enc_data=stored).checksum


def test_checksum_rescue_and_version_answer_for_the_stored_bytes(sealed):
    _, _, stored = sealed
    w = Wallet(enc_data=stored)
    before = (w.checksum, w.rescue.data, w.version)
    w.decrypt(PASSWORD)
    assert (w.checksum, w.rescue.data, w.version) == before
    assert w.checksum == hashlib.sha384(stored).hexdigest()
    assert w.rescue is not w.rescue  # a new object at each read


@pytest.mark.parametrize("enc_data", [None, b""])
def test_wallet_without_stored_bytes(user_keys, enc_data):
    auth, deriv, uid = user_keys
    w = Wallet(enc_data, auth, deriv, uid)
    # No stored bytes to answer for: version is looked up in the key-ring map, which has none.
    with pytest.raises(KeyError):
        w.version
    # The record reader finds no bytes to parse.
    with pytest.raises(construct.StreamError):
        w.rescue
    if enc_data is None:
        with pytest.raises(TypeError):
            w.checksum
    assert w.encrypted is False and w._enc_data is enc_data


def test_extra_bytes_and_header_lengths_are_not_consulted(sealed):
    _, ring_map, stored = sealed
    odd = struct.pack("<QQQ", 1, 3, 2**64 - 1) + stored[24:] + b"trailing junk"
    w = Wallet(enc_data=odd)
    assert w.version == 1 and w.rescue.data == Wallet(enc_data=stored).rescue.data
    assert w.decrypt(PASSWORD).data == ring_map


# ---------------------------------------------------------------------------------------------
# Bad input: the wallet stays as it was
# ---------------------------------------------------------------------------------------------

def test_wrong_password(sealed):
    _, _, stored = sealed
    w = Wallet(enc_data=stored)
    with pytest.raises(aes.DecryptionError) as info:
        w.decrypt("wrong password")
    assert info.value.args == (KEY_FILE,)
    assert info.value.__context__ is None  # the garbled plaintext does not ride along
    assert_unchanged(w, stored)


@pytest.mark.parametrize("password", [None, 5])
def test_password_without_a_length_is_a_decryption_error(password):
    w = Wallet(enc_data=b"not even a wallet")
    with pytest.raises(aes.DecryptionError) as info:
        w.decrypt(password)
    assert info.value.args == (KEY_FILE,) and isinstance(info.value.__context__, TypeError)
    assert_unchanged(w, b"not even a wallet")


def test_password_without_a_length_is_a_type_error_when_encrypting(user_keys):
    auth, deriv, uid = user_keys
    w = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid)
    with pytest.raises(TypeError):
        w.encrypt(None, PASSPHRASE)
    with pytest.raises(TypeError):
        w.encrypt(PASSWORD, b"bytes passphrase")
    assert w.encrypted is False and w._enc_data is None


SECRET = "my secret words\ud800"


@pytest.mark.parametrize("call", [
    lambda w: w.encrypt(SECRET, PASSPHRASE),
    lambda w: w.encrypt(PASSWORD, SECRET),
    lambda w: Wallet(enc_data=b"stored").decrypt(SECRET),
    lambda w: WalletRescue(password=get_hash(PASSWORD)).encrypt(SECRET),
    lambda w: WalletRescue(enc_data=make_section(PASSPHRASE, b"{}")).decrypt(SECRET),
])
def test_text_utf8_cannot_encode_is_refused_without_carrying_it(user_keys, call):
    auth, deriv, uid = user_keys
    w = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid)
    with pytest.raises(ValueError) as info:
        call(w)
    assert "cannot be encoded as UTF-8" in str(info.value)
    assert "secret" not in repr(info.value.args) and info.value.__context__ is None
    assert w.encrypted is False and w._enc_data is None


def cut_points():
    return [1, 8, 23, 24, 40, 100, -161, -1]


@pytest.mark.parametrize("cut", cut_points())
def test_truncated_wallet(sealed, cut):
    _, _, stored = sealed
    short = stored[:cut]
    w = Wallet(enc_data=short)
    with pytest.raises(construct.StreamError):
        w.decrypt(PASSWORD)
    assert_unchanged(w, short)
    with pytest.raises(construct.StreamError):
        w.version if cut < 8 else w.rescue


def test_announced_lengths_are_never_trusted():
    huge = struct.pack("<QQQQ", 1, 0, 0, 2**64 - 1) + b"\0" * 32
    w = Wallet(enc_data=huge)
    with pytest.raises(construct.StreamError):
        w.decrypt(PASSWORD)
    with pytest.raises(construct.StreamError):
        WalletRescue(enc_data=struct.pack("<Q", 2**63) + b"abc").decrypt(PASSPHRASE)


def test_unknown_version_is_a_key_error(sealed):
    _, _, stored = sealed
    bumped = struct.pack("<Q", 2) + stored[8:]
    w = Wallet(enc_data=bumped)
    with pytest.raises(KeyError):
        w.decrypt(PASSWORD)
    assert_unchanged(w, bumped)
    assert w.rescue.version == 2


def test_stored_iv_of_the_wrong_length(digest):
    ring = make_section(digest, b"{}", iv=os.urandom(16))
    s = WalletSectionStruct.parse(ring)
    odd = WalletSectionStruct.build(dict(s, iv_length=8, iv=s.iv[:8]))
    stored = make_file(odd, make_section(PASSPHRASE, b"{}"))
    w = Wallet(enc_data=stored)
    with pytest.raises(ValueError):
        w.decrypt(PASSWORD)
    assert_unchanged(w, stored)


def test_plaintext_that_is_not_json(digest):
    stored = make_file(make_section(digest, b"plain words"), make_section(PASSPHRASE, b"{}"))
    w = Wallet(enc_data=stored)
    with pytest.raises(simplejson.JSONDecodeError):
        w.decrypt(PASSWORD)
    assert_unchanged(w, stored)


@pytest.mark.parametrize("plaintext, error", [
    (b'{"signingKeys": {}}', KeyError),
    (b'{"userId": "not a uuid"}', ValueError),
])
def test_json_without_a_usable_user_id(digest, plaintext, error):
    stored = make_file(make_section(digest, plaintext), make_section(PASSPHRASE, b"{}"))
    w = Wallet(enc_data=stored)
    with pytest.raises(error):
        w.decrypt(PASSWORD)
    # The map was read, so the wallet is decrypted; its user id keeps its earlier value.
    assert w.encrypted is False and w.data == simplejson.loads(plaintext) and w.user_id is None


# ---------------------------------------------------------------------------------------------
# The derivation engine
# ---------------------------------------------------------------------------------------------

def test_engine_is_looked_up_at_call_time_and_any_engine_is_honoured(monkeypatch, user_keys):
    auth, deriv, uid = user_keys
    calls = []

    def engine(salt):
        calls.append(salt)
        return PBKDF2HMAC(algorithm=hashes.SHA384(), length=32, salt=salt, iterations=1)

    monkeypatch.setattr(pbkdf2, "engines", {1: engine})
    w = Wallet(signing_key=auth, derivation_key=deriv, user_id=uid).encrypt(PASSWORD, PASSPHRASE)
    assert len(calls) == 2 and all(len(s) == 8 for s in calls)
    record = WalletStruct.parse(w.data)
    one_round = hashlib.pbkdf2_hmac("sha384", get_hash(PASSWORD).encode(), record.key_ring.salt, 1, 32)
    assert simplejson.loads(ctr(one_round, record.key_ring.iv, record.key_ring.encrypted))["userId"] == str(uid)
    assert Wallet(enc_data=w.data).decrypt(PASSWORD).user_id == uid and len(calls) == 3


def test_stock_engine_matches_the_crypto_library(monkeypatch, digest):
    # The native path must agree with the table's own engine called the generic way.
    stored = make_file(make_section(digest, b'{"userId": "%s"}' % str(uuid.uuid4()).encode()),
                       make_section(PASSPHRASE, b"{}"))
    native = Wallet(enc_data=stored).decrypt(PASSWORD).data
    monkeypatch.setattr(pbkdf2, "engines", {1: functools.partial(pbkdf2.V1_PBKDF2)})
    assert Wallet(enc_data=stored).decrypt(PASSWORD).data == native


# ---------------------------------------------------------------------------------------------
# WalletRescue
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def rescue_bytes(digest):
    r = WalletRescue(password=digest)
    assert r.encrypt(PASSPHRASE) is r
    return r.data


def test_rescue_made_with_a_password(digest):
    r = WalletRescue(password=digest)
    assert r.encrypted is False and r.data == {"password": digest} and r.version == 1
    assert r.get_password("anything at all") == digest
    assert r.decrypt(PASSPHRASE) is None and r.data == {"password": digest}


def test_rescue_layout(rescue_bytes, digest):
    assert len(rescue_bytes) == 160
    s = WalletSectionStruct.parse(rescue_bytes)
    assert (s.salt_length, s.iv_length, s.encrypted_length) == (8, 16, 112)
    assert open_section(PASSPHRASE, rescue_bytes) == simplejson.dumps({"password": digest}).encode()


def test_second_encrypt_changes_nothing(digest):
    r = WalletRescue(password=digest).encrypt(PASSPHRASE)
    first = r.data
    assert r.encrypt("other") is None and r.data is first


def test_rescue_opens_with_its_passphrase(rescue_bytes, digest):
    r = WalletRescue(enc_data=rescue_bytes, version=1)
    assert not hasattr(r, "_ptxt_data")
    assert r.get_password(PASSPHRASE) == digest
    assert r.encrypted is False and r.data == {"password": digest} and r._enc_data is rescue_bytes
    assert WalletRescue(rescue_bytes).decrypt(PASSPHRASE).data == {"password": digest}


def test_wrong_passphrase_leaves_the_rescue_encrypted(rescue_bytes):
    r = WalletRescue(enc_data=rescue_bytes)
    for attempt in (r.decrypt, r.get_password):
        with pytest.raises(aes.DecryptionError) as info:
            attempt("not the passphrase")
        assert info.value.args == (RESCUE,)
        assert r.encrypted is True and r.data is rescue_bytes and not hasattr(r, "_ptxt_data")


@pytest.mark.parametrize("kwargs", [{}, {"password": ""}])
def test_rescue_without_section_or_password(kwargs):
    r = WalletRescue(**kwargs)
    assert r.encrypted is True and r.data is None
    for attempt in (r.decrypt, r.get_password):
        with pytest.raises(construct.StreamError):
            attempt(PASSPHRASE)
        assert r.encrypted is True and r.data is None


def test_rescue_edge_passphrases_and_extra_bytes(digest):
    r = WalletRescue(password=digest).encrypt("")
    assert WalletRescue(r.data).get_password("") == digest
    assert WalletRescue(r.data + b"extra").get_password("") == digest
    with pytest.raises(TypeError):
        WalletRescue(password=digest).encrypt(None)


def test_unknown_rescue_version(rescue_bytes, digest):
    r = WalletRescue(password=digest, version=2)
    with pytest.raises(KeyError):
        r.encrypt(PASSPHRASE)
    assert r.encrypted is False and r.data == {"password": digest}
    r = WalletRescue(enc_data=rescue_bytes, version=2)
    with pytest.raises(KeyError):
        r.decrypt(PASSPHRASE)
    assert r.encrypted is True


def test_two_rescues_of_one_digest_differ_and_both_open(rescue_bytes, digest):
    other = WalletRescue(password=digest).encrypt(PASSPHRASE).data
    assert other != rescue_bytes
    assert WalletRescue(other).get_password(PASSPHRASE) == digest


@pytest.mark.parametrize("plaintext, error", [
    (b'{"other": 1}', KeyError),
    (b"[1, 2]", TypeError),
    (b"words", simplejson.JSONDecodeError),
])
def test_rescue_json_without_a_password(plaintext, error):
    r = WalletRescue(make_section(PASSPHRASE, plaintext))
    with pytest.raises(error):
        r.get_password(PASSPHRASE)
    assert r.encrypted is (error is simplejson.JSONDecodeError)
