"""HMAC-SHA384: RFC 4231 vectors, constant-time verification and the factory table."""
import functools

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import hmac as lib_hmac

import zelto.crypto
from zelto.crypto import hmac

# RFC 4231, HMAC-SHA-384 (case 5 is truncated to 128 bits)
RFC4231 = [
    ("0b" * 20, b"Hi There".hex(),
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"),
    (b"Jefe".hex(), b"what do ya want for nothing?".hex(),
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"),
    ("aa" * 20, "dd" * 50,
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"),
    ("0102030405060708090a0b0c0d0e0f10111213141516171819", "cd" * 50,
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"),
    ("0c" * 20, b"Test With Truncation".hex(), "3abf34c3503b2a23a46efc619baef897"),
    ("aa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First".hex(),
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"),
    ("aa" * 131, b"This is a test using a larger than block-size key and a larger than block-size data. "
                 b"The key needs to be hashed before being used by the HMAC algorithm.".hex(),
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"),
]


@pytest.mark.parametrize("key, data, expected", RFC4231)
def test_rfc4231(key, data, expected):
    mac = hmac.digest(bytes.fromhex(key), bytes.fromhex(data))
    assert len(mac) == 48
    assert mac[: len(expected) // 2] == bytes.fromhex(expected)


def test_constants_and_table():
    assert hmac.HMAC_KEY_LENGTH == 128 and hmac.FIPS_INDEX == 0
    assert list(hmac.HMAC) == [0]
    factory = hmac.HMAC[0]
    assert isinstance(factory, functools.partial) and factory.func is lib_hmac.HMAC
    assert isinstance(factory.keywords["algorithm"], hashes.SHA384)
    assert factory.keywords["backend"] is zelto.crypto.backend
    ctx = factory(b"key")
    ctx.update(b"data")
    assert ctx.finalize() == hmac.digest(b"key", b"data")


def test_generate_key():
    a, b = hmac.generate_key(), hmac.generate_key()
    assert len(a) == len(b) == 128 and a != b


def test_verify_accepts_the_digest():
    key, data = hmac.generate_key(), b"payload" * 10000
    assert hmac.verify(key, data, hmac.digest(key, data)) is None
    assert len(hmac.digest(key, b"")) == 48


def flip(b, i=0):
    return b[:i] + bytes([b[i] ^ 1]) + b[i + 1:]


@pytest.mark.parametrize("change", ["key", "data", "digest", "cut", "empty"])
def test_verify_refuses_any_difference(change):
    key, data = b"k" * 128, b"some data"
    digest = hmac.digest(key, data)
    args = {
        "key": (flip(key), data, digest),
        "data": (key, flip(data), digest),
        "digest": (key, data, flip(digest, 47)),
        "cut": (key, data, digest[:47]),
        "empty": (key, data, b""),
    }[change]
    with pytest.raises(InvalidSignature):
        hmac.verify(*args)
    assert zelto.crypto.InvalidSignature is InvalidSignature


@pytest.mark.parametrize("args", [
    (b"k", b"d", "0" * 96),
    ("k", b"d", b"0" * 48),
    (b"k", None, b"0" * 48),
])
def test_non_bytes_is_a_type_error_not_a_mismatch(args):
    with pytest.raises(TypeError):
        hmac.verify(*args)
