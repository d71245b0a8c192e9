"""Cryptographic services of zelto."""
from zelto.crypto._root import (
    KDF2,
    SHA384,
    InvalidSignature,
    _hash,
    backend,
    ec,
    enable_fips,
    hashes,
    random,
    to_der_private,
    to_der_public,
    to_pem_private,
)
from zelto.crypto import aes, hmac, hash, pbkdf2, p384, ecdsa, ecdhe  # noqa: E402
