"""Per-call costs of the binding layer against the same logic written in plain Python.

Every row times one of our operations and a plain-Python reference written for this benchmark
only: the container format over `cryptography`, and plain classes doing what Permissions,
RawPayload, ContainerKeys and Access do. The floor rows are what no implementation of the
documented behaviour can skip: the Python calls it requires (provider scope, uuid4,
arrow.utcnow, simplejson, random bytes) plus the bare AES-CTR and HMAC-SHA384 work. The
samples of the two sides of a row are taken in turn so that both see the same machine. Prints
tables and never fails.

    python bench/bindings.py [--repeat N]
"""
import argparse
import datetime
import hashlib
import os
import statistics
import struct
import time
import types
import uuid

import arrow
import simplejson
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import hmac as crypto_hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import zelto.crypto
import zelto.providers
from zelto.crypto import aes as zaes
from zelto.crypto import hmac as zhmac
from zelto.access import Access
from zelto.crypto.container import Container, ContainerKeys, RawPayload
from zelto.permissions import Permissions
from zelto.utils import UUID

KIB = 1024
HEADER = {"name": "report.pdf", "kind": "document", "tags": ["a", "b"]}


def per_call(fns, repeat, number):
    """Median seconds per call of each function: `repeat` samples of `number` calls, the
    functions sampled in turn."""
    samples = [[] for _ in fns]
    for _ in range(repeat):
        for fn, ts in zip(fns, samples):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            ts.append((time.perf_counter() - start) / number)
    return [statistics.median(ts) for ts in samples]


def show(title, rows, target_text):
    print(f"\n{title}")
    print(f"{'operation':<44} {'ours':>10} {'reference':>10} {'ratio':>7}  target")
    for name, ours, ref, target in rows:
        ratio = ours / ref
        verdict = "met" if ratio <= target else "missed"
        print(f"{name:<44} {ours * 1e6:>8.2f}us {ref * 1e6:>8.2f}us {ratio:>7.2f}  "
              f"{target_text(target)} {verdict}")


# ---------------------------------------------------------------------------------------------
# Plain-Python references
# ---------------------------------------------------------------------------------------------

def aes_ctr(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def hmac_sha384(key, data):
    h = crypto_hmac.HMAC(key, hashes.SHA384())
    h.update(data)
    return h.finalize()


def seal_section(cipher_key, mac_key, data):
    iv = os.urandom(16)
    encrypted = aes_ctr(cipher_key, iv, data)
    digest = hmac_sha384(mac_key, encrypted)
    return b"".join((struct.pack("<Q", 16), iv, struct.pack("<Q", len(encrypted)), encrypted,
                     struct.pack("<Q", 48), digest))


def open_section(mac_key, cipher_key, record, at):
    (iv_length,) = struct.unpack_from("<Q", record, at)
    at += 8
    iv = record[at:at + iv_length]
    at += iv_length
    (length,) = struct.unpack_from("<Q", record, at)
    at += 8
    encrypted = record[at:at + length]
    at += length
    (digest_length,) = struct.unpack_from("<Q", record, at)
    at += 8
    digest = record[at:at + digest_length]
    h = crypto_hmac.HMAC(mac_key, hashes.SHA384())
    h.update(encrypted)
    h.verify(digest)
    return aes_ctr(cipher_key, iv, encrypted), at + digest_length


class PlainKeys:
    def __init__(self, cipher_index=0, mac_index=0, cipher_key=None, mac_key=None):
        cipher_key = cipher_key or os.urandom(32)
        mac_key = mac_key or os.urandom(128)
        self.container = {"version": 1, "cipher_index": cipher_index, "cipher_key_length": len(cipher_key),
                          "cipher_key": cipher_key, "mac_index": mac_index,
                          "mac_key_length": len(mac_key), "mac_key": mac_key}

    cipher_key = property(lambda self: self.container["cipher_key"])
    mac_key = property(lambda self: self.container["mac_key"])

    def __bytes__(self):
        c = self.container
        return b"".join((struct.pack("<QQQ", c["version"], c["cipher_index"], c["cipher_key_length"]),
                         c["cipher_key"], struct.pack("<QQ", c["mac_index"], c["mac_key_length"]),
                         c["mac_key"]))

    @staticmethod
    def from_bytes(data):
        version, cipher_index, n = struct.unpack_from("<QQQ", data, 0)
        cipher_key = data[24:24 + n]
        mac_index, m = struct.unpack_from("<QQ", data, 24 + n)
        mac_key = data[40 + n:40 + n + m]
        if not cipher_key or not mac_key:
            raise ValueError("empty key")
        return PlainKeys(cipher_index, mac_index, cipher_key, mac_key)


class PlainContainer:
    """The container format written over the crypto library: what Container does, in Python."""

    def __init__(self, data=None, **kwargs):
        self.created_at = arrow.utcnow().datetime
        with zelto.providers.get() as provider:
            self.created_by = getattr(provider.session.user, "id", None)
        if data:
            self._enc_data = data
            version, oid, _, _, header_length, content_length = struct.unpack_from("<Q16sQQQQ", data, 0)
            self.id = uuid.UUID(bytes_le=oid)
            self._header_at, self._content_at = 56, 56 + header_length
            return
        self.id = uuid.uuid4()
        self.header = simplejson.dumps({"version": 1, "customData": kwargs["header"]})
        self.content = kwargs["content"]

    def encrypt(self):
        keys = PlainKeys()
        header = seal_section(keys.cipher_key, keys.mac_key, self.header.encode())
        content = seal_section(keys.cipher_key, keys.mac_key, self.content)
        self._enc_data = b"".join((struct.pack("<Q16sQQQQ", 1, self.id.bytes_le, 0, 0, len(header), len(content)),
                                   header, content))
        self.container_keys = keys
        return keys

    def decrypt(self, keys):
        header, _ = open_section(keys.mac_key, keys.cipher_key, self._enc_data, self._header_at)
        self.content, _ = open_section(keys.mac_key, keys.cipher_key, self._enc_data, self._content_at)
        self.header = simplejson.loads(header)["customData"]


class PlainPermissions:
    _container_download_bit, _container_decrypt_bit, _container_upload_bit = 0, 1, 2
    _access_view_bit, _access_modify_bit, _container_type_modify_bit = 3, 4, 5
    _container_type_view_bit, _container_access_events_bit = 6, 7

    def __init__(self, value=255):
        t = self._test_bit
        self.container = types.SimpleNamespace(
            download=t(value, self._container_download_bit), decrypt=t(value, self._container_decrypt_bit),
            upload=t(value, self._container_upload_bit),
            access_events=t(value, self._container_access_events_bit),
            type=types.SimpleNamespace(view=t(value, self._container_type_view_bit),
                                       modify=t(value, self._container_type_modify_bit)))
        self.access = types.SimpleNamespace(view=t(value, self._access_view_bit),
                                            modify=t(value, self._access_modify_bit))

    def _test_bit(self, value, offset):
        return bool(value & (1 << offset))

    def __int__(self):
        c, a = self.container, self.access
        return (c.download << self._container_download_bit | c.decrypt << self._container_decrypt_bit
                | c.upload << self._container_upload_bit
                | c.access_events << self._container_access_events_bit
                | c.type.view << self._container_type_view_bit
                | c.type.modify << self._container_type_modify_bit
                | a.view << self._access_view_bit | a.modify << self._access_modify_bit)

    def __eq__(self, other):
        try:
            return int(self) == int(other)
        except (TypeError, ValueError, OverflowError):
            return False

    def __repr__(self):
        c, a = self.container, self.access
        names = [n for n, v in (("container.download", c.download), ("container.decrypt", c.decrypt),
                                ("container.upload", c.upload), ("container.access_events", c.access_events),
                                ("container.type.view", c.type.view), ("container.type.modify", c.type.modify),
                                ("access.view", a.view), ("access.modify", a.modify)) if v]
        return f"<Permission({'|'.join(names)}) int={int(self)}>"


class PlainRawPayload:
    def __init__(self, enc_data=None, ptxt_data=None):
        if enc_data:
            self.set_encrypted_data(enc_data)
        else:
            self.data = ptxt_data

    @property
    def data(self):
        return self._encrypted_data if self._encrypted else self._data

    @data.setter
    def data(self, value):
        if value is not None and not isinstance(value, bytes):
            raise ValueError("Can only set bytes.")
        self.set_plaintext_data(value)

    def set_encrypted_data(self, ciphertext):
        self._encrypted = True
        self._encrypted_data = ciphertext

    def set_plaintext_data(self, plaintext):
        self._encrypted = False
        self._data = plaintext


class PlainAccess:
    def __init__(self, user_id, permissions=None, expiration=None, key=None):
        self._key_blob = None
        self.user_id = user_id
        self.created_at = self.created_by = self.modified_at = self.modified_by = None
        if permissions is None:
            self.permissions = PlainPermissions()
        elif isinstance(permissions, int):
            self.permissions = PlainPermissions(value=permissions)
        elif isinstance(permissions, PlainPermissions):
            self.permissions = permissions
        else:
            raise ValueError("Cannot set permissions")
        if expiration is not None and not isinstance(expiration, datetime.datetime):
            raise ValueError("expiration must be a datetime if provided")
        self.expiration = expiration


# ---------------------------------------------------------------------------------------------
# Rows
# ---------------------------------------------------------------------------------------------

def container_rows(repeat):
    content = os.urandom(KIB)

    # The bare primitives are one native AES-CTR call and one HMAC-SHA384 call per section.
    def floor_encrypt():
        with zelto.providers.get() as provider:
            getattr(provider.session.user, "id", None)
        uuid.uuid4()
        arrow.utcnow().datetime
        text = simplejson.dumps({"version": 1, "customData": HEADER}).encode()
        cipher_key, mac_key = zelto.crypto.random(32), zelto.crypto.random(128)
        for data in (text, content):
            iv = zelto.crypto.random(16)
            zhmac.digest(mac_key, zaes.encrypt(data, cipher_key, iv))

    ours_encrypt = lambda: Container(header=HEADER, content=content).encrypt()
    plain_encrypt = lambda: PlainContainer(header=HEADER, content=content).encrypt()

    sample = Container(header=HEADER, content=content)
    keys = sample.encrypt()
    blob = sample.data
    plain = PlainContainer(header=HEADER, content=content)
    plain_keys = plain.encrypt()
    plain_blob = plain._enc_data
    header_text = simplejson.dumps({"version": 1, "customData": HEADER}).encode()
    sections = [(os.urandom(16), aes_ctr(keys.cipher_key, os.urandom(16), d)) for d in (header_text, content)]

    def floor_decrypt():
        with zelto.providers.get() as provider:
            getattr(provider.session.user, "id", None)
        arrow.utcnow().datetime
        UUID(bytes_le=blob[8:24])
        for iv, encrypted in sections:
            zhmac.digest(keys.mac_key, encrypted)
            zaes.decrypt(encrypted, keys.cipher_key, iv)
        simplejson.loads(header_text)

    def ours_decrypt():
        Container(data=blob).decrypt(keys)

    def plain_decrypt():
        PlainContainer(data=plain_blob).decrypt(plain_keys)

    n = 200
    oe, fe, pe = per_call([ours_encrypt, floor_encrypt, plain_encrypt], repeat, n)
    od, fd, pd = per_call([ours_decrypt, floor_decrypt, plain_decrypt], repeat, n)
    print("\n1 KiB container against its floor (required Python calls + bare native AES-CTR/HMAC-SHA384) "
          "and the plain-Python format over the crypto library")
    print(f"{'operation':<30} {'ours':>9} {'floor':>9} {'plain':>9} {'ours/floor':>11} {'plain/ours':>11}  "
          "target: <= 1.5 / >= 1.3")
    for name, ours, floor, ref in (("encrypt (create + encrypt)", oe, fe, pe),
                                   ("decrypt (parse + decrypt)", od, fd, pd)):
        met = ours / floor <= 1.5 and ref / ours >= 1.3
        print(f"{name:<30} {ours * 1e6:>7.1f}us {floor * 1e6:>7.1f}us {ref * 1e6:>7.1f}us "
              f"{ours / floor:>11.2f} {ref / ours:>11.2f}  {'met' if met else 'missed'}")


def object_rows(repeat):
    p, pp = Permissions(value=139), PlainPermissions(value=139)
    keys, plain_keys = ContainerKeys(), PlainKeys()
    blob, plain_blob = bytes(keys), bytes(plain_keys)
    payload, plain_payload = RawPayload(ptxt_data=b"x"), PlainRawPayload(ptxt_data=b"x")
    text = str(uuid.uuid4())
    user = uuid.uuid4()
    n = 2000
    cases = [
        ("Permissions(value=139)", lambda: Permissions(value=139), lambda: PlainPermissions(value=139), 1.0),
        ("int(p)", lambda: int(p), lambda: int(pp), 1.0),
        ("p == 139", lambda: p == 139, lambda: pp == 139, 1.0),
        ("repr(p)", lambda: repr(p), lambda: repr(pp), 1.0),
        ("ContainerKeys()", ContainerKeys, PlainKeys, 1.0),
        ("bytes(keys)", lambda: bytes(keys), lambda: bytes(plain_keys), 1.0),
        ("ContainerKeys.from_bytes", lambda: ContainerKeys.from_bytes(blob),
         lambda: PlainKeys.from_bytes(plain_blob), 1.0),
        ('RawPayload(b"x")', lambda: RawPayload(b"x"), lambda: PlainRawPayload(b"x"), 1.0),
        ("payload.data", lambda: payload.data, lambda: plain_payload.data, 1.0),
        ("Access(user, 139)", lambda: Access(user, 139), lambda: PlainAccess(user, 139), 1.0),
        ("UUID(text) vs uuid.UUID(text)", lambda: UUID(text), lambda: uuid.UUID(text), 1.1),
    ]
    rows = []
    for name, ours, ref, target in cases:
        o, r = per_call([ours, ref], repeat, n)
        rows.append((name, o, r, target))
    show("Objects against plain-Python classes doing the same", rows,
         lambda t: "faster" if t == 1.0 else f"<= {t:.1f}x")


def primitive_rows(repeat):
    data = b"8 bytes!"
    from zelto.crypto import hash as zhash

    o, r = per_call([lambda: zelto.crypto.SHA384(data), lambda: hashlib.sha384(data).hexdigest()], repeat, 5000)
    show("Primitive call", [("SHA384(8 bytes) vs hashlib", o, r, 1.5)], lambda t: f"<= {t:.1f}x (info)")
    del zhash


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    zelto.providers.provider  # the default provider: nobody logged in
    object_rows(args.repeat)
    container_rows(args.repeat)
    primitive_rows(args.repeat)


if __name__ == "__main__":
    main()
