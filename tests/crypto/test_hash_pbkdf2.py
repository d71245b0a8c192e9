"""get_hash's pass-through of digests, and PBKDF2-HMAC-SHA384 against hashlib."""
import functools
import hashlib

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

import zelto.crypto
from zelto.crypto import hash as zhash
from zelto.crypto import pbkdf2

HEX96 = "0123456789abcdef" * 6


@pytest.mark.parametrize("value", [HEX96, HEX96.upper(), HEX96.encode(), " " + HEX96[1:], "0x" + HEX96[2:]])
def test_digests_pass_through_unchanged(value):
    # Anything of the right length that int(value, 16) reads counts as a digest.
    assert zhash.get_hash(value) is value


@pytest.mark.parametrize("value", [HEX96[:95], HEX96 + "0", HEX96[:50] + "g" + HEX96[51:], "", "password"])
def test_other_values_are_hashed(value):
    out = zhash.get_hash(value)
    assert out == hashlib.sha384(value.encode()).hexdigest()
    assert zhash.get_hash(out) is out


def test_bytes_are_hashed_as_they_are():
    assert zhash.get_hash(b"\xff\x00") == hashlib.sha384(b"\xff\x00").hexdigest()


def test_algorithm_sets_the_expected_length():
    hex64 = HEX96[:64]
    assert zhash.get_hash(hex64, hashes.SHA256) is hex64
    assert zhash.get_hash(HEX96, algorithm=hashes.SHA256) == hashlib.sha256(HEX96.encode()).hexdigest()
    assert zhash.get_hash.__defaults__ == (hashes.SHA384,)


@pytest.mark.parametrize("value, error", [(None, TypeError), (5, TypeError), ([0] * 96, TypeError)])
def test_values_without_text_form_fail(value, error):
    with pytest.raises(error):
        zhash.get_hash(value)


def test_password_that_cannot_be_encoded_stays_out_of_the_error():
    with pytest.raises(UnicodeEncodeError) as info:
        zhash.get_hash("hunter2-secret\udcff")
    assert "hunter2" not in repr(info.value.args) and info.value.object == "\udcff"


def test_get_hash_documentation():
    assert zhash.get_hash.__doc__.startswith("Tries to intelligently hash a data value.")


def reference(secret, salt, length=32):
    return hashlib.pbkdf2_hmac("sha384", secret, salt, 100000, length)


@pytest.mark.parametrize("salt", [None, b""])
def test_create_key_without_salt(salt):
    assert pbkdf2.create_key(b"secret", salt) == reference(b"secret", b"")


def test_create_key_matches_hashlib_and_the_engine():
    salt = b"\x01" * 8
    key = pbkdf2.create_key(b"secret", salt=salt)
    assert key == reference(b"secret", salt)
    assert pbkdf2.engines[1](salt=salt).derive(b"secret") == key
    with pytest.raises(KeyError):
        pbkdf2.engines[2]


def test_create_key_takes_engine_one_from_the_table_at_each_call(monkeypatch):
    made = []

    class Engine:
        def __init__(self, **kwargs):
            made.append(kwargs)

        def derive(self, secret):
            return b"derived:" + secret

    monkeypatch.setitem(pbkdf2.engines, 1, Engine)
    assert pbkdf2.create_key(b"s") == b"derived:s"
    assert pbkdf2.create_key(b"s", salt=b"pepper") == b"derived:s"
    assert made == [{"salt": b""}, {"salt": b"pepper"}]
    monkeypatch.delitem(pbkdf2.engines, 1)
    with pytest.raises(KeyError):
        pbkdf2.create_key(b"s")


def test_create_key_honours_length():
    assert pbkdf2.create_key(b"secret", b"salt", 64) == reference(b"secret", b"salt", 64)
    assert pbkdf2.create_key(b"secret", b"salt", length=16) == reference(b"secret", b"salt", 16)


@pytest.mark.parametrize("kwargs, error", [
    (dict(secret="text"), TypeError),
    (dict(secret=b"s", salt="text"), TypeError),
    (dict(secret=b"s", length=0), ValueError),
    (dict(secret=b"s", length="32"), TypeError),
])
def test_create_key_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error):
        pbkdf2.create_key(**kwargs)


def test_engine_table():
    engine = pbkdf2.V1_PBKDF2
    assert list(pbkdf2.engines) == [1] and pbkdf2.engines[1] is engine
    assert isinstance(engine, functools.partial) and engine.func is PBKDF2HMAC
    assert list(engine.keywords) == ["algorithm", "length", "iterations", "backend"]
    assert engine.keywords["length"] == 32 and engine.keywords["iterations"] == 100000
    assert isinstance(engine.keywords["algorithm"], hashes.SHA384)
    assert engine.keywords["backend"] is zelto.crypto.backend
