"""The Container: construction, record bytes, encryption life cycle, audit fields, length, text
form and equality."""
import contextlib
import datetime
import inspect
import logging
import struct
import types
import uuid

import arrow
import construct
import pytest

import zelto.crypto.aes
import zelto.providers
from zelto.crypto import container as ct
from zelto.utils import UUID

REFUSED = "Can't set attribute for a decrypted container."
USER_ID = "9f1c6a52-3b1e-4d7a-8c55-0a1b2c3d4e5f"


def u64(n):
    return struct.pack("<Q", n)


@pytest.fixture
def keys():
    return ct.ContainerKeys()


@pytest.fixture
def sealed(keys):
    """An encrypted container, the keys it was encrypted with and its record bytes."""
    box = ct.Container(header={"title": "report"}, content=b"content bytes")
    box.encrypt(keys)
    return box, keys, box.data


def module_records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "zelto.crypto.container" and r.levelno == level]


# ---------------------------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------------------------


def test_plaintext_construction():
    box = ct.Container(header={"a": 1}, content=b"abc")
    assert isinstance(box.id, uuid.UUID) and box.id.version == 4
    assert (box.container_keys, box.type, box._enc_data, box.encrypted) == (None, None, None, False)
    assert not hasattr(box, "length") and not hasattr(box, "access")
    assert isinstance(box.header, ct.Header) and type(box.content) is ct.RawPayload
    assert box._content_cls is ct.RawPayload
    assert (box.modified_at, box.modified_by, box.created_by) == (None, None, None)
    assert box.created_at.tzinfo is not None
    assert abs(box.created_at - datetime.datetime.now(datetime.timezone.utc)) < datetime.timedelta(seconds=5)


@pytest.mark.parametrize(
    "kwargs, expected_id",
    [
        (dict(container_id=USER_ID), UUID(USER_ID)),
        (dict(container_id=uuid.UUID(USER_ID)), UUID(USER_ID)),
    ],
)
def test_given_container_id(kwargs, expected_id):
    box = ct.Container(header=None, content=None, type="folder", unknown="ignored", **kwargs)
    assert box.id == expected_id and isinstance(box.id, UUID)
    assert box.type == "folder"


@pytest.mark.parametrize(
    "args, kwargs, missing",
    [
        ((), dict(content=b""), "header"),
        ((), dict(header={}), "content"),
        ((b"",), dict(content=b""), "header"),
        ((None, ct.JSONPayload), dict(), "header"),
    ],
)
def test_missing_plaintext_keywords(args, kwargs, missing):
    with pytest.raises(KeyError) as raised:
        ct.Container(*args, **kwargs)
    assert raised.value.args == (missing,)


def test_malformed_container_id_fails():
    with pytest.raises(ValueError):
        ct.Container(header=None, content=None, container_id="not a uuid")
    with pytest.raises(TypeError):
        ct.Container(header=None, content=None, container_id=None)


def test_content_class_is_used():
    box = ct.Container(None, ct.JSONPayload, header=None, content='{"x": [1]}')
    assert type(box.content) is ct.JSONPayload and box.content.data == {"x": [1]}
    with pytest.raises(ValueError) as raised:
        ct.Container(header=None, content="text for raw content")
    assert str(raised.value) == "Can only set bytes."


@pytest.mark.parametrize(
    "user, expected",
    [
        (None, None),
        (types.SimpleNamespace(id=USER_ID), UUID(USER_ID)),
        (types.SimpleNamespace(id=uuid.UUID(USER_ID)), UUID(USER_ID)),
        (types.SimpleNamespace(id=None), None),
        (types.SimpleNamespace(name="no id"), None),
    ],
)
def test_created_by_comes_from_the_logged_in_user(provider_with_user, user, expected):
    provider_with_user(user=user)
    box = ct.Container(header=None, content=None)
    assert box.created_by == expected
    if expected is not None:
        assert isinstance(box.created_by, UUID)


def test_construction_opens_one_provider_scope_looked_up_each_time(monkeypatch, sealed):
    events = []
    user = types.SimpleNamespace(id=USER_ID)

    @contextlib.contextmanager
    def scope():
        events.append("enter")
        yield types.SimpleNamespace(session=types.SimpleNamespace(user=user))
        events.append("exit")

    monkeypatch.setattr(zelto.providers, "get", scope)
    ct.Container(header=None, content=None)
    assert events == ["enter", "exit"]
    box = ct.Container(data=sealed[2])
    assert events == ["enter", "exit"] * 2
    assert box.created_by == UUID(USER_ID)


def test_provider_errors_end_the_construction(install_provider):
    install_provider(types.SimpleNamespace())
    with pytest.raises(AttributeError):
        ct.Container(header=None, content=None)


def test_construction_from_record_bytes(sealed):
    box, _, data = sealed
    read = ct.Container(data, container_id=USER_ID, header="ignored", content=b"ignored", type="t")
    assert read.encrypted is True and read.id == box.id and isinstance(read.id, UUID)
    assert read.header.data == box.header.data and read.content.data == box.content.data
    assert read.length == len(data) == box.length and read.data is data
    assert read.type == "t" and read.container_keys is None
    assert read._container == box._container


# ---------------------------------------------------------------------------------------------
# Encryption life cycle
# ---------------------------------------------------------------------------------------------


def test_encrypt_makes_the_record(keys):
    box = ct.Container(header={"a": "b"}, content=b"0123456789")
    header_text = box.header._data
    returned = box.encrypt()
    assert isinstance(returned, ct.ContainerKeys) and box.container_keys is returned
    assert box.encrypted is True
    h, c = len(header_text), 10
    assert len(box.data) == 232 + h + c == box.length == len(box)
    preamble = box._container.preamble
    assert (preamble.version, preamble.cipher_index, preamble.mac_index) == (1, 0, 0)
    assert (preamble.header_length, preamble.content_length) == (88 + h, 88 + c)
    assert preamble.oid == box.id.bytes_le
    assert box.data[56:56 + 88 + h] == box.header.data and box.data[56 + 88 + h:] == box.content.data
    assert ct.ContainerStruct.build(box._container) == box.data


def test_second_encrypt_changes_nothing(sealed, keys):
    box, used, data = sealed
    assert box.encrypt(ct.ContainerKeys()) is None
    assert (box.data, box.container_keys, box.length) == (data, used, len(data))


def test_round_trip_through_record_bytes(sealed):
    box, used, data = sealed
    read = ct.Container(data=data)
    assert read.decrypt(used) is None
    assert read.encrypted is False
    assert read.header.data == {"title": "report"} and read.content.data == b"content bytes"
    assert read.container_keys == used and read.container_keys is not used
    assert (read._enc_data, read.length) == (data, len(data))


def test_json_content_round_trip(keys):
    box = ct.Container(content_cls=ct.JSONPayload, header="h", content={"rows": [1, 2, "\u00e9"]})
    box.encrypt(keys)
    read = ct.Container(data=box.data, content_cls=ct.JSONPayload)
    read.decrypt(keys)
    assert (read.header.data, read.content.data) == ("h", {"rows": [1, 2, "\u00e9"]})


def test_trailing_bytes_are_kept_and_counted(sealed):
    box, used, data = sealed
    read = ct.Container(data=data + b"tail")
    assert read.data == data + b"tail" and read.length == len(data) + 4
    assert read.content.data == box.content.data
    read.decrypt(used)
    assert read.content.data == b"content bytes"


def test_odd_preamble_values_are_read(sealed):
    box, used, data = sealed
    odd = u64(5) + data[8:24] + u64(2) + u64(3) + u64(0) + u64(999) + data[56:]
    read = ct.Container(data=odd)
    read.decrypt(used)
    assert read.id == box.id and read.content.data == b"content bytes"


def test_indexes_of_the_keys_are_not_written():
    keys = ct.ContainerKeys(cipher_index=4, mac_index=7)
    box = ct.Container(header=None, content=b"x")
    box.encrypt(keys)
    assert box.data[24:40] == bytes(16)


@pytest.mark.parametrize(
    "make", [lambda sealed: ct.Container(data=sealed[2]), lambda sealed: ct.Container(header=None, content=b"x")]
)
def test_decrypt_without_keys(sealed, make):
    box = make(sealed)
    with pytest.raises(RuntimeError) as raised:
        box.decrypt()
    assert str(raised.value) == "No Container Keys exist; cannot decrypt."


def test_decrypt_uses_kept_keys_and_copies_them_each_time(sealed):
    box, used, data = sealed
    box.decrypt()
    assert box.encrypted is False and box.container_keys == used and box.container_keys is not used
    first_copy = box.container_keys
    other = ct.ContainerKeys()
    box.decrypt(other)  # nothing to decrypt; the keys are copied all the same
    assert box.content.data == b"content bytes"
    assert box.container_keys == other and box.container_keys is not other and box.container_keys != first_copy


def test_encrypting_again_after_decrypt(sealed):
    box, used, data = sealed
    box.decrypt()
    fresh = box.encrypt()
    assert fresh != used and box.container_keys is fresh and box.data != data
    box.decrypt()
    own = box.container_keys
    assert box.encrypt(own) is own
    again = box.data
    assert again[8:24] == data[8:24] and again != data
    check = ct.Container(data=again)
    check.decrypt(own)
    assert check.content.data == b"content bytes"


def test_failed_decrypt_of_the_header_changes_nothing(sealed, caplog):
    box, used, data = sealed
    with pytest.raises(zelto.crypto.aes.DecryptionError) as raised:
        box.decrypt(ct.ContainerKeys())
    assert str(raised.value) == "Container Digest verification failure."
    assert module_records(caplog, logging.ERROR) == ["Container Digest verification failure."]
    assert box.header.encrypted and box.content.encrypted and box.container_keys is used


def test_failed_decrypt_of_the_content_keeps_the_header_decrypted(sealed):
    box, used, data = sealed
    content_at = 56 + len(box.header.data) + 32
    tampered = data[:content_at] + bytes([data[content_at] ^ 0xFF]) + data[content_at + 1:]
    read = ct.Container(data=tampered)
    with pytest.raises(zelto.crypto.aes.DecryptionError):
        read.decrypt(used)
    assert read.header.encrypted is False and read.content.encrypted is True
    assert read.encrypted is False and read.container_keys is None


def test_tampering_with_any_authenticated_byte_of_the_record_is_detected(keys, caplog):
    box = ct.Container(header="abcdefgh", content=b"hello")
    box.encrypt(keys)
    data = box.data
    # header section at 56: encrypted 88..127, digest 136..183; content at 184: encrypted 216..220, digest 229..276
    positions = list(range(88, 128)) + list(range(136, 184)) + list(range(216, 221)) + list(range(229, 277))
    for position in positions:
        caplog.clear()
        tampered = data[:position] + bytes([data[position] ^ 0x80]) + data[position + 1:]
        read = ct.Container(data=tampered)
        with pytest.raises(zelto.crypto.aes.DecryptionError) as raised:
            read.decrypt(keys)
        assert str(raised.value) == "Container Digest verification failure."
        assert module_records(caplog, logging.ERROR) == ["Container Digest verification failure."], position


# ---------------------------------------------------------------------------------------------
# The data property
# ---------------------------------------------------------------------------------------------


def test_writing_data_on_a_decrypted_container_is_refused(sealed, caplog):
    box, used, data = sealed
    box.decrypt()
    for container in (box, ct.Container(header=None, content=b"x")):
        before = dict(vars(container))
        caplog.clear()
        with pytest.raises(AttributeError) as raised:
            container.data = data
        assert str(raised.value) == REFUSED
        assert module_records(caplog, logging.WARNING) == [REFUSED]
        assert vars(container) == before


@pytest.mark.parametrize("empty", [None, b""])
def test_emptying_an_encrypted_container(sealed, empty):
    box, used, data = sealed
    old_id = box.id
    box.data = empty
    assert (box.length, box.data, box.id, box.encrypted, box._container) == (0, empty, old_id, True, None)
    assert box.header.data is None and box.content.data is None
    assert box.encrypt() is None
    with pytest.raises(TypeError):
        box.decrypt(used)


def test_replacing_the_record_of_an_encrypted_container(sealed):
    box, used, data = sealed
    other = ct.Container(header=None, content=b"other")
    other_keys = other.encrypt()
    box.data = other.data
    assert (box.id, box.length, box.container_keys) == (other.id, other.length, used)
    box.decrypt(other_keys)
    assert box.content.data == b"other"


def test_malformed_record_bytes(sealed):
    box, used, data = sealed
    header, content, old_id = box.header, box.content, box.id
    with pytest.raises(construct.StreamError):
        box.data = data[:100]
    assert (box._enc_data, box._container) == (data[:100], None)
    assert (box.header, box.content, box.id, box.length) == (header, content, old_id, len(data))
    with pytest.raises(construct.StreamError):
        ct.Container(data=b"\x00" * 60)


@pytest.mark.parametrize(
    "header, content, cls, data",
    [
        (None, b"abc", ct.RawPayload, b"abc"),
        ({}, b"abc", ct.RawPayload, b"abc"),
        ({"a": 1}, None, ct.RawPayload, {"a": 1}),
        ({"a": 1}, b"abc", ct.RawPayload, "{'a': 1}b'abc'"),
        ("x", ["y"], ct.JSONPayload, "'x'['y']"),
        (None, None, ct.RawPayload, None),
    ],
)
def test_data_of_a_plaintext_container(header, content, cls, data):
    assert ct.Container(header=header, content=content, content_cls=cls).data == data


# ---------------------------------------------------------------------------------------------
# Mends: encryption is all or nothing
# ---------------------------------------------------------------------------------------------


def snapshot(box):
    return (
        box.encrypted, box.header.encrypted, box.header.data, dict(vars(box.header)), box.content.encrypted,
        box.container_keys, box._enc_data, getattr(box, "length", "absent"), getattr(box, "_container", "absent"),
    )


def plaintext_without_content():
    return ct.Container(header={"a": 1}, content=None), None


def decrypted_then_content_removed():
    box = ct.Container(header={"a": 1}, content=b"abc")
    box.encrypt()
    box.decrypt()
    box.content.data = None
    return box, None


def bad_cipher_key():
    return ct.Container(header={"a": 1}, content=b"abc"), ct.ContainerKeys(cipher_key=b"short")


@pytest.mark.parametrize("make", [plaintext_without_content, decrypted_then_content_removed, bad_cipher_key])
def test_failed_encrypt_leaves_the_container_as_it_was(make):
    box, keys = make()
    before = snapshot(box)
    with pytest.raises(ValueError):
        box.encrypt(keys)
    assert snapshot(box) == before
    assert box.header.data == {"a": 1} and box.encrypted is False


def test_encrypt_can_be_retried_after_a_failure():
    box = ct.Container(header={"a": 1}, content=None)
    with pytest.raises(ValueError) as raised:
        box.encrypt()
    assert str(raised.value) == "Can only encrypt str or bytes"
    box.content.data = b"now"
    keys = box.encrypt()
    read = ct.Container(data=box.data)
    read.decrypt(keys)
    assert (read.header.data, read.content.data) == ({"a": 1}, b"now")


# ---------------------------------------------------------------------------------------------
# Audit fields
# ---------------------------------------------------------------------------------------------


def test_time_fields():
    box = ct.Container(header=None, content=None)
    box.created_at = "2020-01-02T03:04:05+00:00"
    assert box.created_at == datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
    assert box.created_at.utcoffset() == datetime.timedelta(0)
    naive = datetime.datetime(2021, 5, 6, 7, 8)
    box.modified_at = naive
    assert box.modified_at is naive and box._modified_at is naive
    box.modified_at = 1600000000
    assert box.modified_at == datetime.datetime.fromtimestamp(1600000000, datetime.timezone.utc)
    box.modified_at = None
    assert box.modified_at is None
    before = box.created_at
    with pytest.raises(arrow.parser.ParserError):
        box.created_at = "not a time"
    assert box.created_at is before


def test_user_fields():
    box = ct.Container(header=None, content=None)
    box.modified_by = USER_ID
    assert box.modified_by == UUID(USER_ID) and isinstance(box._modified_by, UUID)
    with pytest.raises(ValueError):
        box.modified_by = ""
    assert box.modified_by == UUID(USER_ID)
    box.modified_by = None
    assert box.modified_by is None
    box.created_by = uuid.UUID(USER_ID)
    assert isinstance(box.created_by, UUID)


def test_audit_property_declarations():
    assert ct.Container.created_by.__doc__ == "Which user ID is responsible for the creation of this container."
    assert ct.Container.modified_by.__doc__ == "Which user ID is responsible for last updating this container."
    assert ct.Container.encrypted.__doc__ == (
        "A property that returns a boolean indicating whether or not the container is encrypted."
    )
    assert ct.Container.data.__doc__ == "The data of a container."
    assert ct.Container.created_at.__doc__ is None and ct.Container.encrypted.fset is None
    for name, param in (("created_by", "user_id"), ("modified_by", "user_id"), ("created_at", "value"),
                        ("modified_at", "value"), ("data", "data")):
        assert list(inspect.signature(vars(ct.Container)[name].fset).parameters) == ["self", param]
    assert ct.Container.encrypt.__doc__.startswith("Encrypts a Container.")
    assert ct.Container.decrypt.__doc__.startswith("Decrypts a Container.")


def recording_subclass(base, names):
    """A subclass whose properties `names` record each value set, then store it as the base does."""
    calls = []

    def recording(name):
        inherited = getattr(base, name)

        def setter(self, value):
            calls.append((name, value))
            inherited.fset(self, value)

        return property(inherited.fget, setter)

    return type("Recording" + base.__name__, (base,), {n: recording(n) for n in names}), calls


def test_subclass_setters_run_when_building():
    # Building sets the audit fields and a raw payload's data in place only while the class's
    # own properties are the ones found; a subclass's setters must still be called.
    cls, calls = recording_subclass(ct.Container, ["created_by", "created_at", "modified_at", "modified_by"])
    box = cls(header={"a": 1}, content=b"c")
    assert [name for name, _ in calls] == ["created_by", "created_at", "modified_at", "modified_by", "created_by"]
    assert isinstance(dict(calls)["created_at"], datetime.datetime) and box.created_at == dict(calls)["created_at"]
    payload_cls, payload_calls = recording_subclass(ct.RawPayload, ["data"])
    assert payload_cls(ptxt_data=b"x").data == b"x" and payload_calls == [("data", b"x")]
    with pytest.raises(ValueError, match="Can only set bytes."):
        ct.RawPayload(ptxt_data="text")


# ---------------------------------------------------------------------------------------------
# Length
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "header, content, cls, length",
    [
        (None, b"12345", ct.RawPayload, 5),
        ({}, b"12345", ct.RawPayload, 5),
        ({"a": 1}, b"12345", ct.RawPayload, 6),
        ("abc", "de", ct.JSONPayload, 5),
        ([1, 2], ["x"], ct.JSONPayload, 3),
    ],
)
def test_plaintext_length(header, content, cls, length):
    assert len(ct.Container(header=header, content=content, content_cls=cls)) == length


@pytest.mark.parametrize(
    "header, content, cls", [(None, None, ct.RawPayload), ({"a": 1}, 5, ct.JSONPayload), (7, b"x", ct.RawPayload)]
)
def test_plaintext_length_of_values_without_one(header, content, cls):
    with pytest.raises(TypeError):
        len(ct.Container(header=header, content=content, content_cls=cls))


def test_encrypted_is_false_while_one_payload_is_plaintext(sealed):
    box, used, data = sealed
    box.header.decrypt(used)
    assert box.encrypted is False
    assert len(box) == 1 + len(box.content.data)


# ---------------------------------------------------------------------------------------------
# Text form and equality
# ---------------------------------------------------------------------------------------------


def test_text_form(sealed):
    box, used, data = sealed
    assert repr(box) == "<Container({}) Encrypted: True>".format(box.id)
    box.decrypt()
    assert repr(box) == "<Container({}) Encrypted: False>".format(box.id)


def twin(box, **overrides):
    other = ct.Container(header=box.header.data, content=box.content.data, container_id=str(box.id))
    other.created_at = box.created_at
    for name, value in overrides.items():
        setattr(other, name, value)
    return other


class CountingAccess:
    """A grant collection that records how often it is compared."""

    def __init__(self, tag, log):
        self.tag, self.log = tag, log

    def __eq__(self, other):
        self.log.append(self.tag)
        return isinstance(other, CountingAccess)


def test_equal_containers():
    box = ct.Container(header={"a": 1}, content=b"abc")
    other = twin(box)
    assert box == other and not box != other
    assert box != ct.Container(header={"a": 1}, content=b"abc")  # another id and creation time


@pytest.mark.parametrize(
    "override",
    [dict(type="other"), dict(modified_by=USER_ID), dict(modified_at="2020-01-01T00:00:00+00:00"),
     dict(container_keys=ct.ContainerKeys()), dict(created_by=USER_ID), dict(length=5)],
)
def test_each_compared_attribute_counts(override):
    box = ct.Container(header={"a": 1}, content=b"abc")
    assert box != twin(box, **override)


def test_every_attribute_is_compared_before_judging():
    box = ct.Container(header={"a": 1}, content=b"abc")
    log = []
    box.access = CountingAccess("mine", log)
    other = twin(box, access=CountingAccess("theirs", log))
    other.id = uuid.uuid4()  # differs in the first compared name
    assert (box == other) is False
    assert log == ["mine"]


@pytest.mark.parametrize("other", [5, None, ct.RawPayload(ptxt_data=b"abc"), "text"])
def test_comparison_with_other_objects(other, caplog, zelto_debug):
    box = ct.Container(header={"a": 1}, content=b"abc")
    caplog.set_level(logging.DEBUG)
    assert (box == other) is False and (box != other) is True
    assert module_records(caplog, logging.DEBUG) == []


def test_state_difference_stops_before_the_attributes(sealed):
    box, used, data = sealed
    other = ct.Container(data=data)
    other.decrypt(used)

    class Exploding:
        def __eq__(self, _):
            raise AssertionError("compared")

    box.access = other.access = Exploding()
    assert (box == other) is False


def test_errors_while_comparing_propagate():
    box = ct.Container(header={"a": 1}, content=b"abc")

    class Failing:
        def __eq__(self, _):
            raise RuntimeError("nobody logged in")

    box.access = Failing()
    with pytest.raises(RuntimeError):
        box == twin(box)


EXPECTED_TRACE = ["Checking Container Equality."] + [
    "{}:         {}".format(name, same)
    for name, same in [("id", True), ("data", True), ("access", True), ("container_keys", True),
                       ("created_at", True), ("created_by", True), ("modified_at", True),
                       ("modified_by", True), ("type", False), ("length", True)]
]


def test_equality_trace_when_zelto_logs_at_debug(caplog, zelto_debug):
    box = ct.Container(header={"a": 1}, content=b"abc")
    other = twin(box, type="other")
    log = []
    box.access, other.access = CountingAccess("mine", log), CountingAccess("theirs", log)
    assert (box == other) is False
    assert module_records(caplog, logging.DEBUG) == EXPECTED_TRACE
    assert log == ["mine", "mine"]  # read and compared once for the trace, once for the result


def test_no_trace_unless_the_zelto_logger_itself_is_at_debug(caplog):
    assert logging.getLogger("zelto").level == logging.NOTSET
    caplog.set_level(logging.DEBUG)
    box = ct.Container(header={"a": 1}, content=b"abc")
    assert box == twin(box)
    assert module_records(caplog, logging.DEBUG) == []
