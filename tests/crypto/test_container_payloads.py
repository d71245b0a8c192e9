"""Payloads of a container: raw bytes, JSON values and the header that wraps its value."""
import pytest
import simplejson

import zelto.crypto.aes
from zelto.crypto import container as ct


@pytest.fixture
def keys():
    return ct.ContainerKeys()


class Exploding:
    """A value whose truth test fails, to show that a value is never looked at."""

    def __bool__(self):
        raise AssertionError("looked at")


# ---------------------------------------------------------------------------------------------
# Construction and states
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [ct.RawPayload, ct.JSONPayload, ct.Header])
def test_constructor_states(cls):
    empty = cls()
    assert (empty.encrypted, empty.data) == (False, None)
    absent = cls(enc_data=b"", ptxt_data=None)
    assert absent.encrypted is False
    sealed = cls(b"section", Exploding())
    assert (sealed.encrypted, sealed.data, sealed._encrypted_data) == (True, b"section", b"section")


def test_raw_payload_accepts_only_bytes():
    assert ct.RawPayload(ptxt_data=b"abc").data == b"abc"

    class Derived(bytes):
        pass

    assert ct.RawPayload(ptxt_data=Derived(b"abc")).data == b"abc"
    for value in ("text", bytearray(b"abc"), 5):
        with pytest.raises(ValueError) as raised:
            ct.RawPayload(ptxt_data=value)
        assert str(raised.value) == "Can only set bytes."
    payload = ct.RawPayload(ptxt_data=b"kept")
    with pytest.raises(ValueError):
        payload.data = "text"
    assert payload.data == b"kept"


def test_assigning_data_leaves_the_plaintext_state():
    payload = ct.RawPayload(enc_data=b"section")
    payload.data = b"new"
    assert (payload.encrypted, payload.data, payload._encrypted_data) == (False, b"new", b"section")


def test_state_setters_store_without_conversion():
    payload = ct.JSONPayload()
    payload.set_plaintext_data(b'{"a": 1}')
    assert (payload.encrypted, payload._data, payload.data) == (False, b'{"a": 1}', {"a": 1})
    payload.set_encrypted_data(None)
    assert (payload.encrypted, payload.data) == (True, None)


# ---------------------------------------------------------------------------------------------
# JSON text
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "given, data, stored",
    [
        ('{"a": 1}', {"a": 1}, '{"a": 1}'),
        ('{"a":1,"b":[1,2]}', {"a": 1, "b": [1, 2]}, '{"a": 1, "b": [1, 2]}'),
        ("hello", "hello", '"hello"'),
        ('"hello"', "hello", '"hello"'),
        ("123", 123, "123"),
        ("true", True, "true"),
        ("null", None, "null"),
        (b"caf\xc3\xa9 au lait", "caf\u00e9 au lait", '"caf\\u00e9 au lait"'),
        (b'[1, "x"]', [1, "x"], '[1, "x"]'),
        ({"\u00e9": "\U0001f600"}, {"\u00e9": "\U0001f600"}, '{"\\u00e9": "\\ud83d\\ude00"}'),
        ({"z": 1, "a": 2}, {"z": 1, "a": 2}, '{"z": 1, "a": 2}'),
        (None, None, "null"),
        ([], [], "[]"),
    ],
)
def test_json_payload_text(given, data, stored):
    payload = ct.JSONPayload(ptxt_data=given)
    assert payload._data == stored
    assert payload.data == data and type(payload.data) is type(data)


def test_json_reads_make_a_new_value_each_time():
    payload = ct.JSONPayload(ptxt_data={"a": [1]})
    first = payload.data
    first["a"].append(2)
    assert payload.data == {"a": [1]} and payload.data is not payload.data


def test_json_payload_refuses_values_without_json_form():
    with pytest.raises(TypeError):
        ct.JSONPayload(ptxt_data=object())
    # Built from a section, the failed assignment has already cleared the flag and never stored text.
    payload = ct.JSONPayload(enc_data=b"section")
    with pytest.raises(TypeError):
        payload.data = {1, 2}
    assert payload.encrypted is False and "_data" not in vars(payload)
    kept = ct.JSONPayload(ptxt_data=[1])
    with pytest.raises(TypeError):
        kept.data = object()
    assert kept._data == "[1]"


def test_json_payload_uses_the_module_json_at_call_time(monkeypatch):
    calls = []

    class Recording:
        @staticmethod
        def dumps(value):
            calls.append(("dumps", value))
            return simplejson.dumps(value)

        @staticmethod
        def loads(text):
            calls.append(("loads", text))
            return simplejson.loads(text)

    monkeypatch.setattr(ct, "json", Recording)
    payload = ct.JSONPayload(ptxt_data="[1]")
    assert payload.data == [1]
    assert calls == [("loads", "[1]"), ("dumps", [1]), ("loads", "[1]")]


def test_plaintext_that_is_no_json_fails_on_read():
    payload = ct.JSONPayload()
    payload.set_plaintext_data(b"\x00raw bytes")
    for read in (lambda: payload.data, lambda: repr(payload), lambda: len(payload), lambda: payload == payload):
        with pytest.raises(ValueError):
            read()


# ---------------------------------------------------------------------------------------------
# Header
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("given", [{"a": [1, 2]}, '{"a": [1, 2]}', '{"a":[1,2]}', b'{"a": [1, 2]}'])
def test_header_wraps_its_value(given):
    header = ct.Header(ptxt_data=given)
    assert simplejson.loads(header._data) == {"version": 1, "customData": {"a": [1, 2]}}
    assert header.data == {"a": [1, 2]}
    assert header == ct.Header(ptxt_data={"a": [1, 2]})


def test_header_without_value():
    header = ct.Header()
    assert header.data is None
    assert simplejson.loads(header._data) == {"version": 1, "customData": None}


@pytest.mark.parametrize(
    "plaintext, data",
    [
        (b'{"version": 1, "other": 2}', {"version": 1, "other": 2}),
        (b'{"customData": null, "version": 7}', None),
        (b"[1, 2]", [1, 2]),
        (b'"text"', "text"),
        (b"42", 42),
    ],
)
def test_header_read_unwraps_only_objects_with_custom_data(plaintext, data):
    header = ct.Header()
    header.set_plaintext_data(plaintext)
    assert header.data == data


def test_header_version_is_read_from_the_class():
    header = ct.Header()
    header.version = 9
    header.data = "x"
    assert simplejson.loads(header._data) == {"version": 1, "customData": "x"}


def test_header_text_is_simplejson_default_ascii():
    header = ct.Header(ptxt_data={"name": "\u00e9t\u00e9"})
    assert header._data in (
        '{"version": 1, "customData": {"name": "\\u00e9t\\u00e9"}}',
        '{"customData": {"name": "\\u00e9t\\u00e9"}, "version": 1}',
    )


def test_encrypted_header_presents_its_section(keys):
    header = ct.Header(ptxt_data={"a": 1})
    header.encrypt(keys)
    assert isinstance(header.data, bytes) and header.data == header._encrypted_data
    header.set_encrypted_data(None)
    assert header.data is None


# ---------------------------------------------------------------------------------------------
# Conversions
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, value, slot_after",
    [
        (ct.RawPayload, b"\x00\x01raw", b"\x00\x01raw"),
        (ct.RawPayload, b"", b""),
        (ct.JSONPayload, {"k": ["v", 1.5]}, b'{"k": ["v", 1.5]}'),
        (ct.Header, {"title": "caf\u00e9"}, None),
    ],
)
def test_encrypt_then_decrypt(keys, cls, value, slot_after):
    payload = cls(ptxt_data=value)
    plaintext_slot = payload._data
    payload.encrypt(keys)
    assert payload.encrypted is True
    section = payload.data
    plain = plaintext_slot.encode() if isinstance(plaintext_slot, str) else plaintext_slot
    assert len(section) == 88 + len(plain)  # the stored slot itself is sealed, not the decoded value
    payload.decrypt(keys)
    assert payload.encrypted is False and payload.data == value
    assert type(payload._data) is bytes
    if slot_after is not None:
        assert payload._data == slot_after


def test_conversions_in_the_target_state_do_nothing(keys):
    wrong = ct.ContainerKeys()
    payload = ct.RawPayload(ptxt_data=b"abc")
    payload.decrypt(wrong)
    assert (payload.encrypted, payload.data) == (False, b"abc")
    payload.encrypt(keys)
    section = payload.data
    payload.encrypt(wrong)
    assert payload.data is section
    payload.decrypt(keys)
    assert payload.data == b"abc"


def test_failed_conversions_leave_the_payload_as_it_was(keys):
    empty = ct.RawPayload()
    with pytest.raises(ValueError) as raised:
        empty.encrypt(keys)
    assert str(raised.value) == "Can only encrypt str or bytes"
    assert (empty.encrypted, empty.data) == (False, None)

    sealed = ct.JSONPayload(ptxt_data=[1])
    sealed.encrypt(keys)
    section = sealed.data
    with pytest.raises(zelto.crypto.aes.DecryptionError):
        sealed.decrypt(ct.ContainerKeys())
    assert (sealed.encrypted, sealed.data) == (True, section)

    nothing = ct.RawPayload()
    nothing.set_encrypted_data(None)
    with pytest.raises(TypeError):
        nothing.decrypt(keys)
    assert nothing.encrypted is True


def test_decrypt_does_not_parse(keys):
    payload = ct.JSONPayload()
    payload.set_encrypted_data(ct._encrypt(b"not json", keys))
    payload.decrypt(keys)
    assert payload._data == b"not json"
    with pytest.raises(ValueError):
        payload.data


# ---------------------------------------------------------------------------------------------
# Text form, equality, length
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "payload, text",
    [
        (ct.RawPayload(ptxt_data=b"ab"), "<RawPayload(ptxt_data=b'ab')>"),
        (ct.RawPayload(enc_data=b"xy"), "<RawPayload(enc_data=b'xy')>"),
        (ct.RawPayload(), "<RawPayload(ptxt_data=None)>"),
        (ct.JSONPayload(ptxt_data={"a": 1}), "<JSONPayload(ptxt_data={'a': 1})>"),
        (ct.JSONPayload(enc_data=b"xy"), "<JSONPayload(enc_data=b'xy')>"),
        (ct.Header(ptxt_data="text"), "<JSONPayload(ptxt_data=text)>"),
        (ct.Header(ptxt_data=[1]), "<JSONPayload(ptxt_data=[1])>"),
        (ct.Header(enc_data=b"s"), "<JSONPayload(enc_data=b's')>"),
    ],
)
def test_text_forms(payload, text):
    assert repr(payload) == text


def test_equality(keys):
    raw = ct.RawPayload(ptxt_data=b"abc")
    assert raw == ct.RawPayload(ptxt_data=b"abc") and not raw != ct.RawPayload(ptxt_data=b"abc")
    for other in (ct.RawPayload(ptxt_data=b"abd"), b"abc", None, ct.JSONPayload(ptxt_data="abc")):
        assert not raw == other and raw != other
    sealed = ct.RawPayload(ptxt_data=b"abc")
    sealed.encrypt(keys)
    assert sealed != raw
    assert ct.RawPayload(enc_data=sealed.data) == sealed
    # The header's version member plays no part.
    other_version = ct.Header()
    other_version.set_plaintext_data(b'{"version": 2, "customData": {"a": 1}}')
    assert other_version == ct.Header(ptxt_data={"a": 1})


def test_equality_returns_what_data_comparison_gives():
    class Odd:
        def __eq__(self, other):
            return "odd result"

    payload = ct.RawPayload()
    payload.set_plaintext_data(Odd())
    assert payload.__eq__(ct.RawPayload()) == "odd result"
    assert (payload != ct.RawPayload()) is False


@pytest.mark.parametrize(
    "payload, length",
    [
        (ct.RawPayload(ptxt_data=b"12345"), 5),
        (ct.RawPayload(enc_data=b"123"), 3),
        (ct.JSONPayload(ptxt_data={"a": 1, "b": 2}), 2),
        (ct.JSONPayload(ptxt_data="hello"), 5),
        (ct.Header(ptxt_data=[1, 2, 3]), 3),
    ],
)
def test_length(payload, length):
    assert len(payload) == length


@pytest.mark.parametrize("payload", [ct.RawPayload(), ct.JSONPayload(ptxt_data="12"), ct.Header(ptxt_data="true")])
def test_length_of_values_without_one(payload):
    with pytest.raises(TypeError):
        len(payload)
