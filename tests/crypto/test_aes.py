"""AES-CTR: published vectors, the counter wrap, argument errors and DecryptionError."""
import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from zelto.crypto import aes

# NIST SP 800-38A F.5.5 (CTR-AES256.Encrypt)
SP800_KEY = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
SP800_IV = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
SP800_PLAIN = bytes.fromhex(
    "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710"
)
SP800_CIPHER = bytes.fromhex(
    "601ec313775789a5b7a7f504bbf3d228" "f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988d" "dfc9c58db67aada613c2dd08457941a6"
)


def test_constants_and_fresh_values():
    assert aes.NONCE_LENGTH == 8
    ivs = {aes.create_iv() for _ in range(4)}
    keys = {aes.create_key() for _ in range(4)}
    assert len(ivs) == 4 and len(keys) == 4
    assert all(len(iv) == 16 for iv in ivs) and all(len(k) == 32 for k in keys)


def test_iv_carries_the_nonce_first_and_zero_fill_after():
    # The counter runs in the low half: the nonce half is random, the rest starts at zero.
    iv = aes.create_iv()
    assert iv[8:] == bytes(8)


@pytest.mark.parametrize("fn, src, expected", [
    (aes.encrypt, SP800_PLAIN, SP800_CIPHER),
    (aes.decrypt, SP800_CIPHER, SP800_PLAIN),
])
def test_sp800_38a_vector(fn, src, expected):
    assert fn(data=src, cipher_key=SP800_KEY, iv=SP800_IV) == expected


def test_counter_wraps_as_one_128_bit_integer():
    key = bytes(range(32))
    out = aes.encrypt(data=bytes(32), cipher_key=key, iv=b"\xff" * 16)
    ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    assert out[16:] == ecb.update(bytes(16))


@pytest.mark.parametrize("size", [0, 1, 15, 16, 17, 1000, 70000])
def test_round_trip_keeps_length_and_matches_the_crypto_library(size):
    key, iv = aes.create_key(), aes.create_iv()
    data = bytes(range(256)) * (size // 256 + 1)
    data = data[:size]
    ct = aes.encrypt(data=data, cipher_key=key, iv=iv)
    assert len(ct) == size
    assert aes.decrypt(data=ct, cipher_key=key, iv=iv) == data
    assert aes.decrypt(data=data, cipher_key=key, iv=iv) == ct  # the same function both ways
    ref = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    assert ct == ref.update(data) + ref.finalize()


def test_aes128_key_and_wrong_key_go_undetected():
    # SP 800-38A F.5.1: a 16-byte key selects AES-128.
    key = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    counter = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
    block = bytes.fromhex("6bc1bee22e409f96e93d7e117393172a")
    ct = aes.encrypt(data=block, cipher_key=key, iv=counter)
    assert ct == bytes.fromhex("874d6191b620e3261bef6864990db6ce")
    # Counter mode has no integrity: the wrong key decrypts without an error, to other bytes,
    # exactly those of the keystream under that key.
    wrong = b"q" * 16
    out = aes.decrypt(data=ct, cipher_key=wrong, iv=counter)
    ref = Cipher(algorithms.AES(wrong), modes.CTR(counter)).encryptor()
    assert out == ref.update(ct) and out != block


@pytest.mark.parametrize("kwargs, error", [
    (dict(data=b"abc", cipher_key=b"k" * 20, iv=bytes(16)), ValueError),
    (dict(data=b"abc", cipher_key=b"k" * 32, iv=bytes(8)), ValueError),
    (dict(data="abc", cipher_key=b"k" * 32, iv=bytes(16)), TypeError),
    (dict(data=b"abc", cipher_key=None, iv=bytes(16)), TypeError),
    (dict(data=b"abc", cipher_key=b"k" * 32, iv="0" * 16), TypeError),
])
def test_refused_arguments(kwargs, error):
    with pytest.raises(error) as info:
        aes.encrypt(**kwargs)
    assert "kkkk" not in str(info.value)  # no key bytes in messages


def test_signature_and_argument_errors_read_like_python():
    with pytest.raises(TypeError, match=r"^encrypt\(\) missing 1 required positional argument: 'iv'$"):
        aes.encrypt(b"", b"k" * 32)
    with pytest.raises(TypeError, match=r"^decrypt\(\) got an unexpected keyword argument 'key'$"):
        aes.decrypt(data=b"", key=b"", iv=b"")
    with pytest.raises(TypeError, match=r"^create_iv\(\) takes 0 positional arguments but 1 was given$"):
        aes.create_iv(1)


def test_decryption_error():
    from zelto.crypto import container

    assert aes.DecryptionError.__bases__ == (Exception,)
    assert aes.DecryptionError.__module__ == "zelto.crypto.aes"
    assert aes.DecryptionError.__doc__.startswith("Raised for decryption problems.")
    # It is the error the library raises for data that fails its check.
    keys = container.ContainerKeys()
    section = container._encrypt(b"secret", keys)
    with pytest.raises(aes.DecryptionError, match="^Container Digest verification failure.$"):
        container._decrypt(section, container.ContainerKeys())


def test_create_iv_and_create_key_use_the_package_random(monkeypatch):
    import zelto.crypto

    calls = []
    monkeypatch.setattr(zelto.crypto, "random", lambda n: calls.append(n) or b"\x01" * n)
    assert aes.create_iv() == b"\x01" * 8 + bytes(8)
    assert aes.create_key() == b"\x01" * 32
    assert calls == [8, 32]
    assert aes.create_key.__doc__ == "Creates a key suitable for usage with AES256."
