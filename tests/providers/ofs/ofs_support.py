"""Helpers of the local store tests: users with generated key rings."""
import uuid

from cryptography.hazmat.primitives import serialization

from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing
from zelto.crypto.wallet import Wallet


def public_pem(key):
    return key.public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


class LocalUser:
    """A logged-in user as the local store sees one: an id and a private key ring."""

    def __init__(self):
        self.id = uuid.uuid4()
        self.auth, self.deriv = AuthKey(), DerivationKey()
        self.keys = KeyRing(Wallet(signing_key=self.auth, derivation_key=self.deriv, user_id=self.id))
