"""ECDSA-SHA384 signatures and ECDH agreement over P-384 key objects."""
import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

from zelto.crypto import ecdhe, ecdsa, p384


@pytest.fixture(scope="module")
def keys():
    return [p384.generate_private_key() for _ in range(3)]


def test_sign_and_verify(keys):
    sig = ecdsa.sign(keys[0], b"data")
    assert ecdsa.verify(keys[0].public_key(), b"data", sig) is None
    assert sig[0] == 0x30 and len(sig) <= 104  # a DER SEQUENCE
    direct = keys[0].sign(b"data", ecdsa.ECDSA)  # as the session signs its requests
    assert ecdsa.verify(keys[0].public_key(), b"data", direct) is None


def test_ecdsa_constant():
    assert isinstance(ecdsa.ECDSA, ec.ECDSA) and isinstance(ecdsa.ECDSA.algorithm, hashes.SHA384)


@pytest.mark.parametrize("change", ["data", "signature", "key", "swapped"])
def test_verify_refuses(keys, change):
    sig = ecdsa.sign(keys[0], b"data")
    public, data = keys[0].public_key(), b"data"
    if change == "data":
        data = b"Data"
    elif change == "signature":
        sig = sig[:-1] + bytes([sig[-1] ^ 1])
    elif change == "key":
        public = keys[1].public_key()
    else:
        data, sig = sig, data
    with pytest.raises(InvalidSignature):
        ecdsa.verify(public, data, sig)


def test_exchange(keys):
    a, b, c = keys
    shared = ecdhe.exchange(a, b.public_key())
    assert len(shared) == 48 and shared == ecdhe.exchange(b, a.public_key())
    assert ecdhe.exchange(a, c.public_key()) != shared
    assert isinstance(ecdhe.ECDH, ec.ECDH)
