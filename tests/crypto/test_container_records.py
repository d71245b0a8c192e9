"""Container module frame, binary records, container keys and section encryption.

Sections are checked against the crypto library's own AES-CTR and HMAC-SHA384, so a layout or
key-use fault cannot hide behind a matching decrypt.
"""
import datetime
import logging
import struct
import tracemalloc
import uuid

import construct
import pytest
import simplejson
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import hmac as crypto_hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import zelto.crypto
import zelto.crypto.aes
import zelto.crypto.hmac
import zelto.utils
from zelto.crypto import container as ct

CIPHER_KEY = bytes(range(32))
MAC_KEY = bytes(range(100, 228))
IV = bytes(range(0xA0, 0xB0))
DIGEST_FAILURE = "Container Digest verification failure."


def u64(n):
    return struct.pack("<Q", n)


def ref_ctr(key, iv, data):
    encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def ref_mac(key, data):
    mac = crypto_hmac.HMAC(key, hashes.SHA384())
    mac.update(data)
    return mac.finalize()


@pytest.fixture
def keys():
    return ct.ContainerKeys(cipher_key=CIPHER_KEY, mac_key=MAC_KEY)


@pytest.fixture
def fixed_iv(monkeypatch):
    """Makes aes.create_iv return IV and counts its calls (the section looks it up per call)."""
    calls = []

    def create_iv():
        calls.append(1)
        return IV

    monkeypatch.setattr(zelto.crypto.aes, "create_iv", create_iv)
    return calls


def errors_on_module_logger(caplog):
    return [r for r in caplog.records if r.name == "zelto.crypto.container" and r.levelno == logging.ERROR]


# ---------------------------------------------------------------------------------------------
# Module frame
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [
        ("json", simplejson),
        ("logging", logging),
        ("datetime", datetime.datetime),
        ("uuid4", uuid.uuid4),
        ("Int64ul", construct.Int64ul),
        ("Bytes", construct.Bytes),
        ("Struct", construct.Struct),
        ("this", construct.this),
        ("ConstructContainer", construct.Container),
        ("UUID", zelto.utils.UUID),
        ("crypto", zelto.crypto),
        ("hmac", zelto.crypto.hmac),
    ],
)
def test_module_names_are_the_imported_objects(name, expected):
    assert getattr(ct, name) is expected


def test_constants_and_logger():
    assert (ct.VERSION, ct.KEY_BLOB_VERSION, ct.CIPHER_KEY_LENGTH) == (1, 1, 32)
    assert ct.log is logging.getLogger("zelto.crypto.container")


def test_class_frame():
    assert ct.JSONPayload.__bases__ == (ct.RawPayload,)
    assert ct.Header.__bases__ == (ct.JSONPayload,)
    assert ct.Container.__bases__ == ct.ContainerKeys.__bases__ == ct.RawPayload.__bases__ == (object,)
    assert ct.ContainerKeys.__doc__ == "Unique keys to perform cyrptographic operations on a Container."
    assert ct.RawPayload.__doc__ == (
        "One of the two portions of an Container.\n\nMakes no assumptions about the type of data being stored."
    )
    assert ct.JSONPayload.__doc__ == (
        "Assumes that the payload type is JSON.\n\nConverts the data to/from JSON as it is accessed."
    )
    assert ct.Header.__doc__ is None and ct.Container.__doc__ is None
    assert ct.Header.version == 1
    assert isinstance(vars(ct.ContainerKeys)["from_bytes"], staticmethod)
    assert ct.Container.__init__.__defaults__ == (None, ct.RawPayload)


# ---------------------------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------------------------


def test_key_record_worked_example(keys):
    record = bytes(keys)
    assert len(record) == 200
    assert record == (
        u64(1) + u64(0) + u64(32) + CIPHER_KEY + u64(0) + u64(128) + MAC_KEY
    )
    assert record[0:8] == bytes.fromhex("0100000000000000")
    assert record[16:24] == bytes.fromhex("2000000000000000")
    assert record[64:72] == bytes.fromhex("8000000000000000")


def section_value(iv=IV, encrypted=b"abcde", digest=bytes(range(48))):
    return dict(iv_length=len(iv), iv=iv, encrypted_length=len(encrypted), encrypted=encrypted,
                digest_length=len(digest), digest=digest)


def test_section_worked_example():
    data = ct.ContainerSectionStruct.build(section_value())
    assert len(data) == 93
    assert (data[0:8], data[24:32], data[37:45]) == (u64(16), u64(5), u64(48))
    assert data == u64(16) + IV + u64(5) + b"abcde" + u64(48) + bytes(range(48))
    parsed = ct.ContainerSectionStruct.parse(data)
    assert isinstance(parsed, construct.Container)
    assert (parsed.iv, parsed.encrypted, parsed.digest) == (IV, b"abcde", bytes(range(48)))
    assert ct.ContainerSectionStruct.build(parsed) == data


def test_container_worked_example(keys):
    # A header value of eight letters gives the 40-byte JSON text {"version": 1, "customData": "abcdefgh"}.
    box = ct.Container(header="abcdefgh", content=b"hello", container_id="00112233-4455-6677-8899-aabbccddeeff")
    assert box.encrypt(keys) is keys
    data = box.data
    assert len(data) == 277 == box.length == len(box)
    assert data[0:56] == (
        u64(1) + bytes.fromhex("33221100554477668899aabbccddeeff") + u64(0) + u64(0) + u64(128) + u64(93)
    )
    assert data[40:48] == bytes.fromhex("8000000000000000")
    assert data[48:56] == bytes.fromhex("5d00000000000000")
    header, content = data[56:184], data[184:277]
    assert header == box.header.data and content == box.content.data
    for section, plaintext in ((header, b'{"version": 1, "customData": "abcdefgh"}'), (content, b"hello")):
        n = len(plaintext)
        iv = section[8:24]
        assert section[0:8] == u64(16) and section[24:32] == u64(n) and section[32 + n:40 + n] == u64(48)
        encrypted = section[32:32 + n]
        assert ref_ctr(CIPHER_KEY, iv, encrypted) == plaintext
        assert section[40 + n:] == ref_mac(MAC_KEY, encrypted)
    parsed = box._container
    assert isinstance(parsed, construct.Container)
    assert ct.ContainerStruct.build(parsed) == data
    assert parsed.preamble.oid == uuid.UUID("00112233-4455-6677-8899-aabbccddeeff").bytes_le
    assert (parsed.preamble.header_length, parsed.preamble.content_length) == (128, 93)


def test_records_round_trip_and_ignore_trailing_bytes(keys):
    record = bytes(keys)
    parsed = ct.ContainerKeysStruct.parse(record + b"trailing")
    assert ct.ContainerKeysStruct.parse(record) == parsed
    assert ct.ContainerKeysStruct.build(parsed) == record
    section = ct.ContainerSectionStruct.build(section_value(encrypted=b""))
    assert len(section) == 88 and ct.ContainerSectionStruct.parse(section).encrypted == b""


@pytest.mark.parametrize(
    "record, value, error",
    [
        ("ContainerSectionStruct", dict(section_value(), iv=IV[:15]), construct.ConstructError),
        ("ContainerSectionStruct", dict(section_value(), encrypted_length=-1), construct.ConstructError),
        ("ContainerSectionStruct", dict(section_value(), digest_length=2 ** 64), construct.ConstructError),
        ("ContainerSectionStruct", dict(section_value(), iv="text" * 4), construct.ConstructError),
        ("ContainerKeysStruct", dict(version=1, cipher_index=0, cipher_key_length=32), KeyError),
    ],
)
def test_build_refuses_values_that_do_not_match(record, value, error):
    with pytest.raises(error):
        getattr(ct, record).build(value)


@pytest.mark.parametrize("oid_length", [15, 17])
def test_container_record_needs_a_16_byte_oid(oid_length):
    preamble = dict(version=1, oid=bytes(oid_length), cipher_index=0, mac_index=0, header_length=88,
                    content_length=88)
    empty = section_value(encrypted=b"")
    with pytest.raises(construct.ConstructError):
        ct.ContainerStruct.build(dict(preamble=preamble, header=empty, content=empty))


@pytest.mark.parametrize(
    "record, data",
    [
        ("ContainerKeysStruct", bytes(ct.ContainerKeys())[:199]),
        ("ContainerSectionStruct", u64(16) + IV + u64(2 ** 64 - 1) + b"abc"),
        ("ContainerSectionStruct", u64(2 ** 63) + b"abc"),
        ("ContainerStruct", b"\x01" * 55),
    ],
)
def test_parse_fails_on_short_input_without_reserving_the_announced_size(record, data):
    tracemalloc.start()
    try:
        with pytest.raises(construct.StreamError):
            getattr(ct, record).parse(data)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


def test_container_record_preamble_values_are_not_checked(keys):
    box = ct.Container(header={"a": 1}, content=b"xyz")
    box.encrypt(keys)
    data = box.data
    odd = u64(9) + data[8:24] + u64(3) + u64(4) + u64(1) + u64(2) + data[56:]
    parsed, odd_parsed = ct.ContainerStruct.parse(data), ct.ContainerStruct.parse(odd)
    assert (odd_parsed.preamble.oid, odd_parsed.header, odd_parsed.content) == (
        parsed.preamble.oid, parsed.header, parsed.content)


# ---------------------------------------------------------------------------------------------
# Container keys
# ---------------------------------------------------------------------------------------------


def test_generated_keys():
    first, second = ct.ContainerKeys(), ct.ContainerKeys()
    assert (first.cipher_index, first.mac_index) == (0, 0)
    assert (len(first.cipher_key), len(first.mac_key)) == (32, 128)
    assert first.cipher_key != second.cipher_key and first.mac_key != second.mac_key
    assert first.cipher_key not in first.mac_key  # each key takes its own draw
    record = bytes(first)
    assert len(record) == 200 and record[:24] == u64(1) + u64(0) + u64(32)
    assert record[56:72] == u64(0) + u64(128)


def test_keys_record_value_holds_the_seven_fields(keys):
    assert list(keys.container.items()) == [
        ("version", 1), ("cipher_index", 0), ("cipher_key_length", 32), ("cipher_key", CIPHER_KEY),
        ("mac_index", 0), ("mac_key_length", 128), ("mac_key", MAC_KEY),
    ]
    assert isinstance(keys.container, construct.Container)


@pytest.mark.parametrize(
    "kwargs, cipher_length, record_length",
    [
        (dict(cipher_key=bytes(16)), 16, 184),
        (dict(cipher_key=b""), 32, 200),
        (dict(cipher_key=None, mac_key=b""), 32, 200),
        (dict(cipher_key=b"k" * 3, mac_key=b"m"), 3, 44),
    ],
)
def test_given_keys_are_kept_and_false_keys_generated(kwargs, cipher_length, record_length):
    keys = ct.ContainerKeys(**kwargs)
    assert len(keys.cipher_key) == cipher_length
    if kwargs.get("cipher_key"):
        assert keys.cipher_key is kwargs["cipher_key"]
    assert len(bytes(keys)) == record_length


def test_keys_from_bytes(keys):
    record = bytes(keys)
    assert ct.ContainerKeys.from_bytes(record) == keys
    assert ct.ContainerKeys.from_bytes(data=record + b"extra") == keys
    other_version = u64(7) + record[8:]
    assert bytes(ct.ContainerKeys.from_bytes(other_version)) == record
    indexed = ct.ContainerKeys.from_bytes(u64(1) + u64(3) + record[16:56] + u64(5) + record[64:])
    assert (indexed.cipher_index, indexed.mac_index) == (3, 5)
    with pytest.raises(construct.StreamError):
        ct.ContainerKeys.from_bytes(record[:150])


def test_keys_record_is_looked_up_at_call_time(keys, monkeypatch):
    original = ct.ContainerKeysStruct
    calls = []

    class StandIn:
        def build(self, value):
            calls.append("build")
            return original.build(value)

        def parse(self, data):
            calls.append("parse")
            return original.parse(data)

    monkeypatch.setattr(ct, "ContainerKeysStruct", StandIn())
    assert ct.ContainerKeys.from_bytes(bytes(keys)) == keys
    assert calls == ["build", "parse"]


@pytest.mark.parametrize(
    "record, message",
    [
        (u64(1) + u64(0) + u64(0) + u64(0) + u64(128) + MAC_KEY, "Container key record holds an empty cipher key."),
        (u64(1) + u64(0) + u64(32) + CIPHER_KEY + u64(0) + u64(0), "Container key record holds an empty MAC key."),
    ],
)
def test_keys_from_bytes_refuses_an_empty_key(record, message):
    # A fresh random key in its place would silently make keys that open nothing.
    with pytest.raises(ValueError) as raised:
        ct.ContainerKeys.from_bytes(record)
    assert str(raised.value) == message


def test_keys_equality(keys):
    same = ct.ContainerKeys(cipher_key=CIPHER_KEY, mac_key=MAC_KEY)
    other_index = ct.ContainerKeys(mac_index=1, cipher_key=CIPHER_KEY, mac_key=MAC_KEY)
    assert keys == same and not keys != same
    for other in (other_index, None, b"bytes", bytes(keys), ct.ContainerKeys()):
        assert not keys == other and keys != other


def test_keys_equality_accepts_subclasses(keys):
    class Derived(ct.ContainerKeys):
        pass

    derived = Derived(cipher_key=CIPHER_KEY, mac_key=MAC_KEY)
    assert keys.__eq__(derived) is True
    # The subclass's own comparison runs first under ==, and keys are no instance of it.
    assert derived.__eq__(keys) is False


@pytest.mark.parametrize("name", ["cipher_index", "mac_index", "cipher_key", "mac_key"])
def test_keys_accessors_are_read_only(keys, name):
    before = getattr(keys, name)
    with pytest.raises(AttributeError):
        setattr(keys, name, b"x" * 32)
    assert getattr(keys, name) == before


def test_keys_need_keys_with_a_length():
    with pytest.raises(TypeError):
        ct.ContainerKeys(cipher_key=5)


def test_keys_with_unencodable_index_still_construct_and_compare():
    keys = ct.ContainerKeys(cipher_index=-1, cipher_key=CIPHER_KEY, mac_key=MAC_KEY)
    assert keys.cipher_index == -1
    assert keys == ct.ContainerKeys(cipher_index=-1, cipher_key=CIPHER_KEY, mac_key=MAC_KEY)
    with pytest.raises(construct.ConstructError):
        bytes(keys)


def test_keys_draw_from_the_package_random_at_call_time(monkeypatch):
    draws = []

    def fake_random(n):
        draws.append(n)
        return bytes([len(draws)]) * n

    monkeypatch.setattr(zelto.crypto, "random", fake_random)
    keys = ct.ContainerKeys()
    assert draws == [32, 128]
    assert (keys.cipher_key, keys.mac_key) == (b"\x01" * 32, b"\x02" * 128)


# ---------------------------------------------------------------------------------------------
# Section encryption
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "ptxt, plaintext",
    [(b"hello", b"hello"), ("hello", b"hello"), ("\u00e9", b"\xc3\xa9"), (b"", b""), ("", b""),
     (bytes(range(256)) * 300, bytes(range(256)) * 300)],
)
def test_encrypt_writes_the_section_with_the_fresh_iv(keys, fixed_iv, ptxt, plaintext):
    section = ct._encrypt(ptxt, keys)
    n = len(plaintext)
    assert fixed_iv == [1]
    assert len(section) == 88 + n
    encrypted = ref_ctr(CIPHER_KEY, IV, plaintext)
    assert section == u64(16) + IV + u64(n) + encrypted + u64(48) + ref_mac(MAC_KEY, encrypted)
    recovered = ct._decrypt(ciphertxt=section, container_keys=keys)
    assert type(recovered) is bytes and recovered == plaintext


def test_encryptions_use_their_own_iv(keys):
    first, second = ct._encrypt(b"same", keys), ct._encrypt(b"same", keys)
    assert first[8:24] != second[8:24] and first[32:36] != second[32:36]
    assert ct._decrypt(first, keys) == ct._decrypt(second, keys) == b"same"


@pytest.mark.parametrize("ptxt", [None, 5, bytearray(b"abc"), memoryview(b"abc"), ["a"]])
def test_encrypt_refuses_anything_but_text_and_bytes(keys, fixed_iv, ptxt):
    with pytest.raises(ValueError) as raised:
        ct._encrypt(ptxt, keys)
    assert str(raised.value) == "Can only encrypt str or bytes"
    assert fixed_iv == []


def test_encrypt_passes_the_encoding_error(keys):
    with pytest.raises(UnicodeEncodeError):
        ct._encrypt("\ud800", keys)


def aes_error(**kwargs):
    args = dict(data=b"x", cipher_key=CIPHER_KEY, iv=IV)
    args.update(kwargs)
    with pytest.raises(Exception) as raised:
        zelto.crypto.aes.encrypt(**args)
    return type(raised.value), str(raised.value)


@pytest.mark.parametrize(
    "keys_kwargs, iv, expected",
    [
        (dict(cipher_key=b"12345"), IV, lambda: aes_error(cipher_key=b"12345")),
        (dict(cipher_key="t" * 32), IV, lambda: aes_error(cipher_key="t" * 32)),
        (dict(), IV[:8], lambda: aes_error(iv=IV[:8])),
        (dict(), None, lambda: aes_error(iv=None)),
        (dict(mac_key="text"), IV, lambda: (TypeError, "private_key must be bytes, not str")),
    ],
)
def test_encrypt_key_and_iv_errors_match_the_primitives(monkeypatch, keys_kwargs, iv, expected):
    monkeypatch.setattr(zelto.crypto.aes, "create_iv", lambda: iv)
    keys = ct.ContainerKeys(**dict(dict(cipher_key=CIPHER_KEY, mac_key=MAC_KEY), **keys_kwargs))
    with pytest.raises(Exception) as raised:
        ct._encrypt(b"x", keys)
    assert (type(raised.value), str(raised.value)) == expected()


def tampered(section, offset):
    return section[:offset] + bytes([section[offset] ^ 0x01]) + section[offset + 1:]


def test_decrypt_verifies_before_anything_else(keys, caplog):
    section = ct._encrypt(b"secret text", keys)  # encrypted at 32..43, digest at 51..99
    cases = [tampered(section, i) for i in range(32, 43)] + [tampered(section, i) for i in range(51, 99)]
    cases += [section[:43] + u64(47) + section[51:98], section[:43] + u64(0)]
    wrong_mac = ct.ContainerKeys(cipher_key=CIPHER_KEY, mac_key=MAC_KEY[::-1])
    for data, used in [(c, keys) for c in cases] + [(section, wrong_mac)]:
        caplog.clear()
        with pytest.raises(zelto.crypto.aes.DecryptionError) as raised:
            ct._decrypt(data, used)
        assert str(raised.value) == DIGEST_FAILURE
        assert isinstance(raised.value.__context__, zelto.crypto.InvalidSignature)
        records = [r for r in caplog.records if r.name == "zelto.crypto.container"]
        assert [(r.levelno, r.getMessage()) for r in records] == [(logging.ERROR, DIGEST_FAILURE)]


def test_decrypt_raises_the_package_class_of_call_time(keys, monkeypatch):
    class Replaced(Exception):
        pass

    monkeypatch.setattr(zelto.crypto.aes, "DecryptionError", Replaced)
    with pytest.raises(Replaced):
        ct._decrypt(ct._encrypt(b"x", keys), ct.ContainerKeys())


def test_iv_is_not_authenticated(keys):
    section = ct._encrypt(b"plaintext", keys)
    assert ct._decrypt(tampered(section, 8), keys) != b"plaintext"


@pytest.mark.parametrize(
    "data",
    [
        u64(16) + IV + u64(3) + b"abc" + u64(49) + bytes(48),
        u64(16) + IV[:5],
        b"",
    ],
)
def test_decrypt_passes_parse_errors_without_logging(keys, caplog, data):
    with pytest.raises(construct.StreamError):
        ct._decrypt(data, keys)
    assert errors_on_module_logger(caplog) == []


def test_decrypt_opens_the_bytes_it_verified(keys):
    # A caller's mutable buffer that changes after the MAC check must not be decrypted unchecked.
    section = bytearray(ct._encrypt(b"verified", keys))

    class ChangesTheSectionOnceVerified:
        mac_key = MAC_KEY

        @property
        def cipher_key(self):
            section[32] ^= 0xFF  # the first ciphertext byte
            return CIPHER_KEY

    assert ct._decrypt(section, ChangesTheSectionOnceVerified()) == b"verified"


def test_decrypt_ignores_bytes_after_the_digest(keys):
    assert ct._decrypt(ct._encrypt(b"abc", keys) + b"more", keys) == b"abc"


def test_decrypt_cipher_errors_match_the_primitives(keys):
    short_iv = u64(8) + IV[:8] + u64(3) + b"abc" + u64(48) + ref_mac(MAC_KEY, b"abc")
    with pytest.raises(ValueError) as raised:
        ct._decrypt(short_iv, keys)
    assert (ValueError, str(raised.value)) == aes_error(iv=IV[:8])
