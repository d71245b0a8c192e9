"""The crypto package root: randomness, the back end, FIPS switching, digests, KDF2, key forms."""
import hashlib
import os

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

import zelto.crypto as crypto
from zelto.crypto import _root


@pytest.mark.parametrize("n", [0, 8, 32, 64, 128])
def test_random(n):
    a, b = crypto.random(n), crypto.random(n)
    assert len(a) == n and (n == 0 or a != b)


def test_random_draws_never_repeat_across_many_small_and_large_draws():
    # Far more than one generator call's worth of small draws, mixed with large ones.
    draws = [crypto.random(n) for _ in range(150) for n in (16, 32, 128, 300)]
    assert all(len(d) == n for d, n in zip(draws, [16, 32, 128, 300] * 150))
    blocks = {d[i:i + 16] for d in draws for i in range(0, len(d) - 15, 16)}
    assert len(blocks) == sum(len(d) // 16 for d in draws)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("n", [16, 32])
def test_random_forked_child_never_repeats_the_parent(n):
    crypto.random(n)  # the parent has drawn before the fork
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        os.write(write_end, crypto.random(n))
        os._exit(0)
    os.close(write_end)
    child = os.read(read_end, n)
    os.close(read_end)
    os.waitpid(pid, 0)
    assert len(child) == n and child != crypto.random(n)


@pytest.mark.parametrize("n, error", [(-1, ValueError), ("8", TypeError), (None, TypeError)])
def test_random_refuses(n, error):
    with pytest.raises(error):
        crypto.random(n)


def test_package_attributes_and_shared_back_end():
    from zelto.crypto import aes, ecdsa, hmac, p384, pbkdf2

    assert crypto.aes is aes and crypto.p384 is p384 and crypto.ecdsa is ecdsa
    assert p384.backend is crypto.backend and pbkdf2.backend is crypto.backend
    assert hmac.HMAC[0].keywords["backend"] is crypto.backend
    assert crypto.ec is ec and crypto.hashes is hashes and crypto.hashes.SHA384().digest_size == 48
    assert crypto.InvalidSignature is InvalidSignature


def test_back_end_loads_library_keys():
    key = ec.generate_private_key(ec.SECP384R1())
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    loaded = crypto.backend.load_pem_private_key(pem, None)
    assert isinstance(loaded, ec.EllipticCurvePrivateKey)
    public_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
    assert crypto.backend.load_pem_public_key(public_pem).public_numbers() == key.public_key().public_numbers()
    der = crypto.to_der_public(key.public_key())
    assert crypto.backend.load_der_public_key(der).public_numbers() == key.public_key().public_numbers()
    for bad in (b"junk", None):
        with pytest.raises((ValueError, TypeError)):
            crypto.backend.load_der_public_key(bad)


def test_back_end_is_the_one_object_the_library_is_given():
    # The crypto library no longer reads its `backend` arguments, so accepting ours proves
    # nothing; what matters is that results are the library's own with it (SP 800-38A F.5.5)
    # and that the package hands out one back end everywhere.
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    from zelto.crypto import p384

    key = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
    counter = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
    block = bytes.fromhex("6bc1bee22e409f96e93d7e117393172a")
    enc = Cipher(algorithms.AES(key), modes.CTR(counter), crypto.backend).encryptor()
    assert enc.update(block) == bytes.fromhex("601ec313775789a5b7a7f504bbf3d228")
    assert crypto.backend is _root.backend is p384.backend
    assert type(crypto.backend).__module__ == "zelto.crypto._root"


def fips_provider_installed():
    """Whether this machine's OpenSSL has a FIPS provider module to load."""
    import os
    import shutil
    import subprocess

    if shutil.which("openssl") is None:
        return False
    out = subprocess.run(["openssl", "version", "-m"], capture_output=True, text=True).stdout
    modules = out.split(":", 1)[1].strip().strip('"') if ":" in out else ""
    return bool(modules) and os.path.exists(os.path.join(modules, "fips.so"))


@pytest.mark.skipif(fips_provider_installed(), reason="this machine has a FIPS provider")
def test_enable_fips_refused_here_changes_nothing():
    with pytest.raises(AssertionError):
        crypto.enable_fips()
    assert crypto.backend._fips_enabled is False


def test_enable_fips_switches_the_one_back_end_in_place(monkeypatch):
    switched = []

    class LibraryBackend:
        def _enable_fips(self):
            switched.append("library")

    monkeypatch.setattr(_root, "_enable_native_fips", lambda: switched.append("native") or True)
    monkeypatch.setattr(_root, "_library_backend", lambda: LibraryBackend())
    monkeypatch.setattr(crypto.backend, "_fips_enabled", False)
    before = crypto.backend
    assert crypto.enable_fips() is None
    assert switched == ["native", "library"]
    assert crypto.backend is before and crypto.backend._fips_enabled is True


def test_enable_fips_when_the_library_refuses(monkeypatch):
    class LibraryBackend:
        def _enable_fips(self):
            raise RuntimeError("no provider")

    undone = []
    monkeypatch.setattr(_root, "_enable_native_fips", lambda: True)
    monkeypatch.setattr(_root, "_disable_native_fips", lambda: undone.append(True))
    monkeypatch.setattr(_root, "_library_backend", lambda: LibraryBackend())
    monkeypatch.setattr(crypto.backend, "_fips_enabled", False)
    with pytest.raises(AssertionError) as info:
        crypto.enable_fips()
    assert isinstance(info.value.__context__, RuntimeError)
    assert crypto.backend._fips_enabled is False and undone == [True]


@pytest.mark.parametrize("data", ["pässword", b"\x00\xff", ""])
def test_hex_digests(data):
    raw = data.encode() if isinstance(data, str) else data
    assert crypto._hash(data, hashes.SHA384()) == hashlib.sha384(raw).hexdigest()
    assert crypto._hash(data, hashes.SHA256()) == hashlib.sha256(raw).hexdigest()
    assert crypto.SHA384(data) == hashlib.sha384(raw).hexdigest()


@pytest.mark.parametrize("digest", [crypto.SHA384, lambda text: crypto._hash(text, hashes.SHA384())])
def test_text_that_cannot_be_encoded_is_refused_without_the_text(digest):
    # The codec's own error would carry the whole text (a password, say) in its arguments.
    with pytest.raises(UnicodeEncodeError) as info:
        digest("correct horse\ud800\udc80battery")
    error = info.value
    assert "horse" not in repr(error.args) and "battery" not in str(error)
    assert (error.encoding, error.object, error.start, error.end) == ("utf-8", "\ud800\udc80", 0, 2)
    assert error.reason == "surrogates not allowed" and error.__context__ is None


@pytest.mark.parametrize("secret", [b"", b"\x01" * 48, bytes(range(200))])
def test_kdf2_matches_x963(secret):
    expected = X963KDF(algorithm=hashes.SHA384(), length=32, sharedinfo=None).derive(secret)
    assert crypto.KDF2(secret) == expected


def test_kdf2_refuses_text():
    with pytest.raises(TypeError):
        crypto.KDF2("secret")


def test_key_forms():
    key = ec.generate_private_key(ec.SECP384R1())
    der = crypto.to_der_private(key)
    assert der == crypto.to_der_private(key)
    assert serialization.load_der_private_key(der, None).private_numbers() == key.private_numbers()
    pem = crypto.to_pem_private(key)
    assert pem.startswith(b"-----BEGIN PRIVATE KEY-----")
    assert crypto.backend.load_pem_private_key(pem, None).private_numbers() == key.private_numbers()
    assert crypto.backend.load_der_public_key(crypto.to_der_public(key.public_key()))
