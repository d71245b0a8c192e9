"""zelto.utils: identifier values, IV padding and the default validators."""
import uuid

import pytest

from zelto.utils import UUID, is_passphrase_valid, is_password_valid, is_reminder_valid, pad

TEXT = "12345678-1234-5678-1234-567812345678"


def test_uuid_from_text_value_and_bytes_le():
    a = UUID(TEXT)
    assert isinstance(a, uuid.UUID) and str(a) == TEXT
    assert UUID(a) == a and UUID(uuid.UUID(TEXT)) == a
    assert UUID(bytes_le=a.bytes_le) == a
    assert a.bytes_le == bytes.fromhex("78563412" "3412" "7856" "1234567812345678")
    assert UUID(str(a)) == a
    fresh = uuid.uuid4()
    assert UUID(fresh) == fresh and hash(UUID(fresh)) == hash(fresh)


@pytest.mark.parametrize("args, kwargs, error", [
    (("not-a-uuid",), {}, ValueError),
    (("",), {}, ValueError),
    ((None,), {}, TypeError),
    ((5,), {}, TypeError),
    ((), {"bytes_le": b"short"}, ValueError),
    ((), {"bytes_le": "x" * 16}, ValueError),
    ((TEXT,), {"bytes_le": bytes(16)}, TypeError),
])
def test_uuid_refuses(args, kwargs, error):
    with pytest.raises(error):
        UUID(*args, **kwargs)


def test_uuid_is_immutable():
    with pytest.raises(TypeError):
        UUID(TEXT).int = 5


@pytest.mark.parametrize("data, length, expected", [
    (b"\x01" * 8, 16, b"\x01" * 8 + bytes(8)),
    (b"", 4, bytes(4)),
    (b"abcd", 4, b"abcd"),
])
def test_pad(data, length, expected):
    assert pad(data, length=length) == expected


@pytest.mark.parametrize("data, length, error", [(b"abcde", 4, ValueError), ("text", 16, TypeError)])
def test_pad_refuses(data, length, error):
    with pytest.raises(error):
        pad(data, length=length)


@pytest.mark.parametrize("validator, value, ok", [
    (is_password_valid, "correct1", True),
    (is_password_valid, "short1", False),
    (is_password_valid, "lettersonly", False),
    (is_password_valid, "12345678", False),
    (is_password_valid, None, False),
    (is_passphrase_valid, "a long enough phrase", True),
    (is_passphrase_valid, "too short", False),
    (is_passphrase_valid, " " * 20, False),
    (is_reminder_valid, "the usual one", True),
    (is_reminder_valid, "   ", False),
    (is_reminder_valid, "x" * 257, False),
    (is_reminder_valid, b"bytes", False),
])
def test_validators(validator, value, ok):
    assert validator(value) is ok
