"""Helpers of the server provider's tests, imported by name from this folder: the API key of the
development servers they start, starting and stopping one, and registered users."""
import pathlib
import sys
import threading
import uuid

REPO = pathlib.Path(__file__).resolve().parents[3]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

from devserver.server import DevServer  # noqa: E402
from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing  # noqa: E402
from zelto.crypto.wallet import Wallet  # noqa: E402

API_KEY = "test-api-key-" + uuid.uuid4().hex
PAGE_SIZE = 3


def start_devserver(db, **options):
    server = DevServer(("127.0.0.1", 0), str(db), [API_KEY], page_size=PAGE_SIZE, **options)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    return server


def stop_devserver(server):
    server.shutdown()
    server.server_close()


def register(client):
    """A user registered on the server, held as the front holds one: id and private key ring."""
    signing, derivation = AuthKey(), DerivationKey()

    def pem(key):
        return key.public.public_bytes(Encoding.PEM, PublicFormat.SubjectPublicKeyInfo).decode()

    reply = client.post("users", json={"signingKey": pem(signing), "derivationKey": pem(derivation)}, auth=False)
    user_id = uuid.UUID(reply.json()["userId"])
    wallet = Wallet(signing_key=signing, derivation_key=derivation, user_id=user_id)
    return StandIn(user_id, KeyRing(wallet=wallet), wallet)


class StandIn:
    """The parts of a User that the session reads."""

    def __init__(self, id, keys, wallet=None):
        self.id, self.keys, self.wallet = id, keys, wallet

    def __repr__(self):
        return "<User {}>".format(self.id)
