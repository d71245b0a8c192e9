"""What every module shows the interpreter: the names it binds, in load order, and the checks that
hold also under `python -O` (they are native code, so -O cannot skip them)."""
import subprocess
import sys
import textwrap

import pytest

from zelto import access, permissions
from zelto.crypto import container, ies, keys, seal, wallet


@pytest.mark.parametrize("module, names", [
    (keys, ["crypto", "UUID", "marshmallow", "log", "KeyType", "KeyRingSchema", "KeyRing", "Key", "AuthKey",
            "DerivationKey"]),
    (ies, ["ecdhe", "KeyType", "crypto", "UUID", "VERSION", "log", "IESStruct", "encrypt", "decrypt"]),
    (seal, ["ContainerKeys", "KeyType", "ies", "VERSION", "log", "SEAL"]),
    (wallet, ["json", "Struct", "Int64ul", "Bytes", "this", "pbkdf2", "aes", "get_hash", "UUID", "crypto",
              "WalletSectionStruct", "WalletStruct", "VERSION", "Wallet", "WalletRescue"]),
    (container, ["arrow", "logging", "json", "datetime", "uuid4", "Int64ul", "Bytes", "Struct", "this",
                 "ConstructContainer", "UUID", "providers", "crypto", "hmac", "log", "VERSION", "KEY_BLOB_VERSION",
                 "CIPHER_KEY_LENGTH", "ContainerSectionStruct", "ContainerStruct", "ContainerKeysStruct",
                 "_encrypt", "_decrypt", "ContainerKeys", "RawPayload", "JSONPayload", "Header", "Container"]),
    (permissions, ["SimpleNamespace", "Permissions", "DEFAULT_RECIP_PERMISSIONS"]),
], ids=lambda v: getattr(v, "__name__", None))
def test_module_binds_its_names_in_load_order(module, names):
    assert [n for n in vars(module) if not n.startswith("__")] == names


P384_CURVE_CHECK = """
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives import serialization as s
    from zelto.crypto import p384
    pem = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo)
    try:
        p384.load_pem_public_key(pem)
    except ValueError as e:
        print(type(e.__context__).__name__, e)
"""

SEAL_INDEX_CHECK = """
    import uuid
    from zelto.crypto.container import ContainerKeys
    from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing
    from zelto.crypto.seal import SEAL
    from zelto.crypto.wallet import Wallet
    ring = KeyRing(Wallet(signing_key=AuthKey(), derivation_key=DerivationKey(), user_id=uuid.uuid4()))
    s = SEAL(container_id=uuid.uuid4(), container_keys=ContainerKeys(cipher_index=1), sender_keys=ring,
             recip_keys=ring)
    try:
        s.get_container_keys(ring, sender_keys=ring)
        print("accepted")
    except AssertionError as e:
        print("refused", e.args)
"""


@pytest.mark.parametrize("script, expected", [
    pytest.param("""
        import zelto.access
        g = zelto.access.Access('u')
        try:
            g.key_blob
        except AssertionError as e:
            print('refused', e.args)
    """, "refused ()", id="grant without a logged-in sender"),
    pytest.param("""
        from zelto.crypto.keys import KeyRing
        try:
            KeyRing()
        except AssertionError as e:
            print('refused', e.args)
    """, "refused ()", id="key ring without an owner"),
    pytest.param(P384_CURVE_CHECK, "AssertionError Public Key is not an EC P384 key in PEM format.",
                 id="P-384 curve check"),
    pytest.param(SEAL_INDEX_CHECK, "refused ()", id="SEAL index other than 0"),
])
def test_checks_hold_under_python_O(script, expected):
    done = subprocess.run([sys.executable, "-O", "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, expected), done.stderr
