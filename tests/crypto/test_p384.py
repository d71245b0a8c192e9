"""P-384 key generation and loading: only EC P-384 keys load; refusals are logged and chained."""
import logging

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

import zelto.crypto
from zelto.crypto import p384

PUB_PEM = "Public Key is not an EC P384 key in PEM format."
PRIV_PEM = "Private Key is not an EC P384 in PEM foramt."
PUB_DER = "Public Key is not an EC P384 key in DER format."


def pem_public(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.fixture(scope="module")
def key():
    return p384.generate_private_key()


def test_generate():
    a, b = p384.generate_private_key(), p384.generate_private_key()
    assert isinstance(a.curve, ec.SECP384R1) and isinstance(b.curve, ec.SECP384R1)
    assert a.private_numbers() != b.private_numbers()


def test_round_trips(key):
    pem = pem_public(key)
    numbers = key.public_key().public_numbers()
    assert p384.load_pem_public_key(pem).public_numbers() == numbers
    assert p384.load_pem_public_key(pem.decode()).public_numbers() == numbers
    assert p384.load_der_public_key(zelto.crypto.to_der_public(key.public_key())).public_numbers() == numbers
    private = zelto.crypto.to_pem_private(key)
    for form in (private, private.decode()):
        assert p384.load_pem_private_key(key=form).private_numbers() == key.private_numbers()


def other_keys():
    p256 = ec.generate_private_key(ec.SECP256R1())
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    encrypted = ec.generate_private_key(ec.SECP384R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(b"pw"))
    p384_key = ec.generate_private_key(ec.SECP384R1())
    private_pem = p384_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption())
    der = zelto.crypto.to_der_public(p384_key.public_key())
    return [
        # loader, argument, message, class of the chained context
        ("load_pem_public_key", pem_public(p256), PUB_PEM, AssertionError),
        ("load_pem_public_key", pem_public(rsa_key), PUB_PEM, AssertionError),
        ("load_pem_public_key", b"-----BEGIN PUBLIC KEY-----\nnope\n", PUB_PEM, ValueError),
        ("load_pem_public_key", private_pem, PUB_PEM, ValueError),
        ("load_pem_public_key", None, PUB_PEM, TypeError),
        ("load_pem_private_key", encrypted, PRIV_PEM, TypeError),
        ("load_pem_private_key", pem_public(p384_key), PRIV_PEM, ValueError),
        ("load_pem_private_key", None, PRIV_PEM, TypeError),
        ("load_der_public_key", der.decode("latin-1"), PUB_DER, TypeError),
        ("load_der_public_key", der[:-5], PUB_DER, ValueError),
        ("load_der_public_key", None, PUB_DER, TypeError),
    ]


@pytest.mark.parametrize("loader, argument, message, context", other_keys())
def test_refusals(caplog, loader, argument, message, context):
    with caplog.at_level(logging.INFO, logger="zelto.crypto.p384"):
        with pytest.raises(ValueError) as info:
            getattr(p384, loader)(argument)
    assert info.value.args == (message,)
    assert isinstance(info.value.__context__, context)
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    if context is AssertionError:
        assert info.value.__context__.args == ()
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert records == [("zelto.crypto.p384", logging.INFO, message)]


def test_private_pem_that_cannot_be_encoded_stays_out_of_the_error(caplog):
    # Raised before the loader's guarded block, so unlogged; the key text must not ride on it.
    pem = zelto.crypto.to_pem_private(p384.generate_private_key()).decode()
    with pytest.raises(UnicodeEncodeError) as info:
        p384.load_pem_private_key(pem[:40] + "\ud800" + pem[40:])
    assert pem[30:40] not in repr(info.value.args) and info.value.object == "\ud800"
    assert caplog.records == []


def test_module_names_and_documentation():
    assert p384.ec is ec and p384.backend is zelto.crypto.backend
    assert p384.log.name == "zelto.crypto.p384"
    assert p384.generate_private_key.__doc__ is None
    assert p384.load_der_public_key.__doc__ == (
        "Loads a public Elliptic Curve P-384 key from DER format.\n\n"
        ":param key: The public key material to load.\n:type key: DER encoded.")
    assert [n for n in vars(p384) if not n.startswith("__")] == [
        "logging", "ec", "backend", "log", "generate_private_key", "load_pem_public_key",
        "load_pem_private_key", "load_der_public_key"]
