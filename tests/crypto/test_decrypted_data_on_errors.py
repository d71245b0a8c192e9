"""Errors raised while or after decrypting carry none of the decrypted data: not in their
arguments, their attributes, their context or cause chain, nor in the locals of the frames their
tracebacks keep. Each case opens real stored bytes whose decrypted text cannot be read."""
import base64
import pickle
import types
import uuid

import construct
import pytest
import simplejson
from cryptography.hazmat.primitives import serialization

import zelto.crypto
import zelto.crypto.wallet
from zelto.crypto import container as ct
from zelto.crypto import ies
from zelto.crypto.hash import get_hash
from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyRingSchema, KeyType
from zelto.crypto.seal import SEAL
from zelto.crypto.wallet import Wallet, WalletRescue

PASSWORD = "correct horse 1"
PASSPHRASE = "a long passphrase that rescues"
SECRET = b"secret marker 7f3a9c"


def reachable(exc):
    """Every object an exception makes reachable: the chain, args, instance and slot attributes,
    and the locals of every traceback frame (but this file's own), through tuples, lists and
    dicts."""
    seen, stack = set(), [exc]
    while stack:
        obj = stack.pop()
        if obj is None or id(obj) in seen:
            continue
        seen.add(id(obj))
        yield obj
        if isinstance(obj, BaseException):
            stack += [obj.__context__, obj.__cause__, obj.args, vars(obj)]
            stack += [getattr(obj, name, None) for name in ("doc", "object", "msg", "reason")]
            tb = obj.__traceback__
            while tb is not None:
                if tb.tb_frame.f_code.co_filename != __file__:
                    stack.append(dict(tb.tb_frame.f_locals))
                tb = tb.tb_next
        elif isinstance(obj, dict):
            stack += list(obj.keys()) + list(obj.values())
        elif isinstance(obj, (tuple, list)):
            stack += list(obj)


def assert_carries_none_of(exc, *secrets):
    """No text or bytes reachable from `exc` holds one of the secrets (bytes; text is compared
    by its UTF-8 form, the form in which it was decrypted)."""
    for obj in reachable(exc):
        if isinstance(obj, str):
            obj = obj.encode("utf-8", "surrogatepass")
        if isinstance(obj, (bytes, bytearray, memoryview)):
            for secret in secrets:
                assert secret not in bytes(obj), "%r reachable from %r" % (secret, exc)


def flip(data, at, mask=0x01):
    b = bytearray(data)
    b[at] ^= mask
    return bytes(b)


# ---------------------------------------------------------------------------------------------
# Wallet and rescue
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def stored_wallet():
    auth = AuthKey()
    uid = uuid.uuid4()
    w = Wallet(signing_key=auth, derivation_key=DerivationKey(), user_id=uid)
    pem = zelto.crypto.to_pem_private(auth.private).decode()
    # A line from the middle of the private key's PEM, and the owner id: both only in the ring.
    secrets = (pem.splitlines()[2].encode(), str(uid).encode())
    text = simplejson.dumps(w.data)
    return w.encrypt(PASSWORD, PASSPHRASE).data, secrets, text


RING_TEXT_AT = 24 + 48  # first encrypted byte of the key ring: after the file header and its section header


# The ring's text starts '{"userId": ' and ends '}}}'.
@pytest.mark.parametrize("at", [
    0,   # '{' becomes 'z': no JSON value at all
    9,   # ':' becomes ';' after the first member name
    -1,  # the last '}' becomes '|'
])
def test_tampered_key_ring_opens_to_an_error_without_the_ring(stored_wallet, at):
    stored, secrets, text = stored_wallet
    at %= len(text)
    with pytest.raises(simplejson.JSONDecodeError) as expected:
        simplejson.loads(flip(text.encode(), at).decode())
    w = Wallet(enc_data=flip(stored, RING_TEXT_AT + at))
    with pytest.raises(simplejson.JSONDecodeError) as info:
        w.decrypt(PASSWORD)
    e = info.value
    # Class and message stay, position information too.
    assert type(e) is type(expected.value) and e.args == expected.value.args
    assert (e.pos, e.lineno, e.colno) == (expected.value.pos, expected.value.lineno, expected.value.colno)
    assert_carries_none_of(e, *secrets)
    assert_carries_none_of(pickle.loads(pickle.dumps(e)), *secrets)


def test_tampered_rescue_opens_to_an_error_without_the_digest(stored_wallet):
    stored, _, _ = stored_wallet
    section = Wallet(enc_data=stored).rescue.data
    # '{"password": "<digest>"}': the first byte of the digest becomes a quote, ending the string early.
    tampered = flip(section, 48 + 14, ord(get_hash(PASSWORD)[0]) ^ ord('"'))
    with pytest.raises(simplejson.JSONDecodeError) as info:
        WalletRescue(enc_data=tampered).get_password(PASSPHRASE)
    assert_carries_none_of(info.value, get_hash(PASSWORD)[1:].encode())


# ---------------------------------------------------------------------------------------------
# Container payloads
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("content, error", [
    (b"not json: " + SECRET, simplejson.JSONDecodeError),
    (b"\xff" + SECRET, UnicodeDecodeError),
    (SECRET + b" \xe2\x82", UnicodeDecodeError),
])
def test_content_that_is_no_json_fails_without_its_text(content, error):
    box = ct.Container(header={"h": 1}, content=content)
    keys = box.encrypt()
    read = ct.Container(box.data, content_cls=ct.JSONPayload)
    read.decrypt(keys)
    with pytest.raises(error) as info:
        read.content.data
    e = info.value
    if error is UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError) as original:
            content.decode("utf-8")
        # The same message, positions included.
        assert str(e) == str(original.value) and e.args[2:] == original.value.args[2:]
    assert_carries_none_of(e, SECRET)


class WrappingDecoder:
    """A JSON module that reports failures with an error of its own: the decoder's error, with
    the whole text as `doc`, becomes the new error's __context__."""

    dumps = staticmethod(simplejson.dumps)

    @staticmethod
    def loads(text):
        try:
            return simplejson.loads(text)
        except simplejson.JSONDecodeError:
            raise ValueError("unreadable document")


def open_payload():
    box = ct.Container(header={"h": 1}, content=b"not json: " + SECRET)
    keys = box.encrypt()
    read = ct.Container(box.data, content_cls=ct.JSONPayload)
    read.decrypt(keys)
    read.content.data


@pytest.mark.parametrize("module, open_stored", [
    (ct, lambda stored: open_payload()),
    (zelto.crypto.wallet, lambda stored: Wallet(enc_data=flip(stored[0], RING_TEXT_AT)).decrypt(PASSWORD)),
], ids=["payload", "key ring"])
def test_a_decoder_that_wraps_its_error_leaves_no_text_on_the_chain(monkeypatch, stored_wallet, module, open_stored):
    # The decoder is looked up when the text is read, so an application may replace it.
    monkeypatch.setattr(module, "json", WrappingDecoder)
    with pytest.raises(ValueError, match="^unreadable document$") as info:
        open_stored(stored_wallet)
    e = info.value
    assert type(e.__context__) is simplejson.JSONDecodeError  # the chain stays, without the text
    assert_carries_none_of(e, SECRET, *stored_wallet[1])


# ---------------------------------------------------------------------------------------------
# SEAL: the decrypted key record
# ---------------------------------------------------------------------------------------------

def pem(key):
    return key.public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def user():
    uid = uuid.uuid4()
    auth, deriv = AuthKey(), DerivationKey()
    private = KeyRing(Wallet(signing_key=auth, derivation_key=deriv, user_id=uid))
    rows = [types.SimpleNamespace(index=0, active=True, pub_key=pem(k), key_type=t, user_id=uid)
            for k, t in [(auth, KeyType.AUTH), (deriv, KeyType.DERIVATION)]]
    return types.SimpleNamespace(private=private, public=KeyRingSchema().load(rows, many=True).data)


@pytest.fixture(scope="module")
def pair():
    return user(), user()


SECRET_KEY = SECRET.ljust(32, b"!")


def key_record(**changes):
    fields = dict(version=1, cipher_index=0, cipher_key_length=32, cipher_key=SECRET_KEY, mac_index=0,
                  mac_key_length=48, mac_key=SECRET * 2 + bytes(8))
    fields.update(changes)
    return ct.ContainerKeysStruct.build(fields)


@pytest.mark.parametrize("plaintext, error", [
    (SECRET, construct.StreamError),
    (key_record()[:-1], construct.StreamError),
    (key_record(mac_key_length=0, mac_key=b""), ValueError),
    (key_record(cipher_index=1), AssertionError),
])
def test_seal_whose_key_record_is_unreadable(pair, plaintext, error):
    sender, recipient = pair
    raw = ies.encrypt(plaintext, sender.private, recipient.public)
    with pytest.raises(error) as info:
        SEAL(base64.b64encode(raw)).get_container_keys(recipient.private, sender_keys=sender.public)
    assert_carries_none_of(info.value, SECRET)
