"""Access grants: construction and its checks, the key blob sealed through the provider on first
read (and restored from its Base64 text), the audit fields, the text form and equality with its
debug trace."""
import base64
import datetime
import logging
import types
import uuid

import arrow
import pytest
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import zelto.access
import zelto.crypto
import zelto.providers
import zelto.utils
from zelto.access import Access
from zelto.crypto.container import Container
from zelto.crypto.keys import AuthKey, DerivationKey, KeyRing, KeyType
from zelto.crypto.seal import SEAL
from zelto.permissions import DEFAULT_RECIP_PERMISSIONS, Permissions

FULL = (
    "<Permission(container.download|container.decrypt|container.upload|container.access_events|"
    "container.type.view|container.type.modify|access.view|access.modify) int=255>"
)
UID = "6f1c2e44-1d3b-4a52-9a0e-5b7c8d9e0f11"


def _pem_public(key):
    return key.public.public_bytes(Encoding.PEM, PublicFormat.SubjectPublicKeyInfo)


class Person:
    """A user with real P-384 keys: a private ring (as its wallet gives it) and a public ring
    (as the provider's keys.get gives it)."""

    def __init__(self, derivation_active=True):
        self.id = zelto.utils.UUID(str(uuid.uuid4()))
        auth, deriv = AuthKey(), DerivationKey()
        self.public = KeyRing(
            pub_keys=[
                {"keyType": "auth", "pubKey": _pem_public(auth), "index": 0, "active": True},
                {"keyType": "derivation", "pubKey": _pem_public(deriv), "index": 0, "active": derivation_active},
            ],
            user_id=self.id,
        )
        self.keys = KeyRing(pub_keys=[], user_id=self.id)
        wallet = types.SimpleNamespace(data={"userId": str(self.id)})
        for kind, key in ((KeyType.AUTH, auth), (KeyType.DERIVATION, deriv)):
            record = {"key": zelto.crypto.to_pem_private(key.private).decode(), "index": 0, "active": True}
            self.keys.set_private_key(kind, record, wallet)
        self.user = types.SimpleNamespace(id=self.id, keys=self.keys)


@pytest.fixture(scope="module")
def alice():
    return Person()


@pytest.fixture(scope="module")
def bob():
    return Person()


@pytest.fixture
def encrypted_container():
    container = Container(header={"name": "plan"}, content=b"the plan")
    container.encrypt()
    return container


@pytest.fixture
def logged_in(provider_with_user, alice, bob):
    """Alice is logged in; the provider knows Alice's and Bob's public rings."""
    return provider_with_user(user=alice.user, public_rings={alice.id: alice.public, bob.id: bob.public})


@pytest.fixture
def scopes(monkeypatch):
    """Records every provider scope: entered, and left with which exception type."""
    events = []
    real_get = zelto.providers.get

    class Scope:
        def __enter__(self):
            events.append("enter")
            return real_get().__enter__()

        def __exit__(self, exc_type, exc, tb):
            events.append(("exit", exc_type))
            return False

    monkeypatch.setattr(zelto.providers, "get", lambda: Scope())
    return events


@pytest.fixture
def stored_key(logged_in, bob, encrypted_container):
    """The Base64 text of a real seal for Bob, made by Alice."""
    grant = Access(bob.id)
    grant.container = encrypted_container
    return grant.key_blob.b64.decode()


class NoProvider:
    def __getattr__(self, name):
        raise AssertionError("the provider was reached: " + name)


# --- construction -------------------------------------------------------------------------


def test_new_grant_holds_defaults_and_reaches_no_provider(install_provider):
    install_provider(NoProvider())
    grant = Access(UID)
    assert grant.user_id == UID
    assert type(grant.permissions) is Permissions and int(grant.permissions) == 255
    assert grant.permissions is not DEFAULT_RECIP_PERMISSIONS
    assert grant.expiration is None
    assert (grant.created_at, grant.created_by, grant.modified_at, grant.modified_by) == (None,) * 4
    assert grant._key_blob is None
    assert set(vars(grant)) == {
        "_key_blob", "user_id", "permissions", "expiration",
        "_created_at", "_created_by", "_modified_at", "_modified_by",
    }


@pytest.mark.parametrize(
    "value, mask",
    [(None, 255), (0, 0), (True, 1), (False, 0), (139, 139), (300, 44), (-1, 255), (1 << 80, 0)],
)
def test_permissions_from_none_or_integer(value, mask):
    grant = Access(UID, value)
    assert type(grant.permissions) is Permissions
    assert int(grant.permissions) == mask


def test_permissions_object_is_held_not_copied():
    p = Permissions(value=8)
    grant = Access(UID, permissions=p)
    assert grant.permissions is p
    p.access.modify = True
    assert int(grant.permissions) == 24
    assert repr(grant) == "<Access Expires=None <Permission(access.view|access.modify) int=24>>"


@pytest.mark.parametrize("value", ["255", 255.0, b"\xff", [255], types.SimpleNamespace()])
def test_permissions_of_other_types_are_refused(value):
    with pytest.raises(ValueError) as caught:
        Access(UID, permissions=value)
    assert caught.value.args == ("Cannot set permissions",)


@pytest.mark.parametrize(
    "value",
    [
        datetime.datetime(2030, 1, 2, 3, 4, 5),
        datetime.datetime(2030, 1, 2, tzinfo=datetime.timezone.utc),
        arrow.get("2030-01-02T00:00:00+05:00").datetime,
        # A datetime subclass with an odd zone and even a past date: neither is checked.
        type("Stamp", (datetime.datetime,), {})(1999, 1, 1),
    ],
)
def test_expiration_takes_any_datetime(value):
    assert Access(UID, expiration=value).expiration is value


@pytest.mark.parametrize(
    "value",
    [datetime.date(2030, 1, 2), 1893456000, 1893456000.0, "2030-01-02T00:00:00Z", arrow.utcnow(), datetime.time(1)],
)
def test_expiration_of_other_types_is_refused(value):
    with pytest.raises(ValueError) as caught:
        Access(UID, expiration=value)
    assert caught.value.args == ("expiration must be a datetime if provided",)


def test_bad_permissions_are_reported_before_bad_expiration_and_bad_key():
    with pytest.raises(ValueError, match="^Cannot set permissions$"):
        Access(UID, "x", "y", "%%%")
    with pytest.raises(ValueError, match="^expiration must be a datetime if provided$"):
        Access(UID, 1, "y", "%%%")


@pytest.mark.parametrize("user_id", [UID, zelto.utils.UUID(UID), uuid.UUID(UID), "not a uuid", 42])
def test_user_id_is_kept_unchanged(user_id):
    assert Access(user_id).user_id is user_id


@pytest.mark.parametrize(
    "call",
    [lambda: Access(), lambda: Access(UID, None, None, None, None), lambda: Access(UID, owner=UID)],
)
def test_constructor_signature(call):
    with pytest.raises(TypeError):
        call()


def test_arguments_by_keyword(stored_key, install_provider):
    install_provider(NoProvider())
    when = datetime.datetime(2030, 1, 1)
    grant = Access(key=stored_key, expiration=when, permissions=139, user_id=UID)
    assert (grant.user_id, int(grant.permissions), grant.expiration) == (UID, 139, when)
    assert grant.key_blob.b64.decode() == stored_key


def test_unhashable():
    with pytest.raises(TypeError):
        hash(Access(UID))


# --- the key blob: restored from text -------------------------------------------------------


@pytest.mark.parametrize("as_bytes", [False, True])
def test_grant_restored_from_key_needs_no_provider(stored_key, install_provider, as_bytes):
    install_provider(NoProvider())
    key = stored_key.encode() if as_bytes else stored_key
    grant = Access(UID, key=key)
    seal = grant.key_blob
    assert isinstance(seal, SEAL)
    assert seal.raw == base64.b64decode(stored_key)
    assert grant.key_blob is seal


@pytest.mark.parametrize("key", ["", b"", None])
def test_empty_key_leaves_the_seal_to_be_built(logged_in, bob, encrypted_container, key):
    grant = Access(bob.id, key=key)
    assert grant._key_blob is None
    grant.container = encrypted_container
    assert isinstance(grant.key_blob, SEAL)
    assert logged_in.key_calls == [bob.id]


@pytest.mark.parametrize("key", ["not base64!", "QUJD", b"\x00\x01", 12])
def test_key_that_is_not_a_seal_makes_no_grant(key):
    with pytest.raises(Exception) as caught:
        Access(UID, key=key)
    assert not isinstance(caught.value, AssertionError)


def test_writing_key_blob_replaces_the_seal(stored_key, logged_in, alice, encrypted_container):
    grant = Access(alice.id)
    grant.container = encrypted_container
    built = grant.key_blob
    grant.key_blob = stored_key
    assert grant.key_blob is not built
    assert grant.key_blob.b64.decode() == stored_key


@pytest.mark.parametrize("value, error", [(None, TypeError), ("", TypeError), (b"", TypeError), ("%%", Exception)])
def test_refused_write_keeps_the_held_seal(stored_key, value, error):
    grant = Access(UID, key=stored_key)
    held = grant.key_blob
    with pytest.raises(error):
        grant.key_blob = value
    assert grant.key_blob is held


# --- the key blob: sealed on first read -----------------------------------------------------


@pytest.mark.parametrize("as_text", [False, True])
def test_first_read_seals_the_container_keys_for_the_recipient(
    logged_in, alice, bob, encrypted_container, scopes, as_text
):
    recipient = str(bob.id) if as_text else bob.id
    grant = Access(recipient, permissions=DEFAULT_RECIP_PERMISSIONS)
    grant.container = encrypted_container

    seal = grant.key_blob
    assert isinstance(seal, SEAL)
    assert logged_in.key_calls == [recipient]  # the user id as given, unconverted
    assert scopes == ["enter", ("exit", None)]
    assert seal.sender_user_id == alice.id and seal.recipient_user_id == bob.id

    # Bob opens it with his own keys and Alice's public ring, and gets the container's keys.
    opened = seal.get_container_keys(bob.keys, sender_keys=alice.public)
    assert opened == encrypted_container.container_keys

    # Read again: the same seal, no new provider scope, no new key lookup.
    assert grant.key_blob is seal
    assert logged_in.key_calls == [recipient] and len(scopes) == 2

    # The grant restored from the seal's text is equal to the original.
    restored = Access(recipient, permissions=139, key=seal.b64)
    assert restored == grant
    assert restored.key_blob.get_container_keys(bob.keys, sender_keys=alice.public) == opened


def test_held_seal_is_never_rebuilt(logged_in, bob, alice, encrypted_container):
    grant = Access(bob.id)
    grant.container = encrypted_container
    seal = grant.key_blob
    grant.user_id = alice.id
    grant.container = Container(header={}, content=b"other")
    assert grant.key_blob is seal
    assert logged_in.key_calls == [bob.id]


def test_seal_build_passes_the_four_values_by_keyword(logged_in, alice, bob, monkeypatch):
    calls = []

    class RecordingSeal:
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

    monkeypatch.setattr(zelto.access, "SEAL", RecordingSeal)
    container = types.SimpleNamespace(id="the-id", container_keys="the-keys")
    grant = Access(bob.id)
    grant.container = container
    assert isinstance(grant.key_blob, RecordingSeal)
    assert len(calls) == 1
    args, kwargs = calls[0]
    assert args == () and list(kwargs) == ["container_id", "container_keys", "sender_keys", "recip_keys"]
    assert kwargs["container_id"] == "the-id" and kwargs["container_keys"] == "the-keys"
    # Key rings compare by owner only, so check that the very rings were handed over.
    assert kwargs["sender_keys"] is alice.keys and kwargs["recip_keys"] is bob.public
    grant.key_blob = "abc"
    assert calls[1] == ((), {"seal_data": "abc"})


class Unencrypted:
    id = uuid.uuid4()
    container_keys = None


@pytest.mark.parametrize(
    "who, container, rings, error",
    [
        ("nobody", "encrypted", "known", AssertionError),
        ("alice", None, "known", AttributeError),
        ("alice", "unencrypted", "known", TypeError),
        ("alice", "encrypted", "unknown", KeyError),
        ("alice", "encrypted", "no-derivation", AttributeError),
    ],
)
def test_failed_build_leaves_no_seal_and_the_scope_left(
    provider_with_user, alice, bob, encrypted_container, scopes, who, container, rings, error
):
    public = {
        "known": {bob.id: bob.public},
        "unknown": {},
        "no-derivation": {bob.id: Person(derivation_active=False).public},
    }[rings]
    provider = provider_with_user(user=alice.user if who == "alice" else None, public_rings=public)
    grant = Access(bob.id)
    if container is not None:
        grant.container = encrypted_container if container == "encrypted" else Unencrypted()

    with pytest.raises(error) as caught:
        grant.key_blob
    if error is AssertionError:
        assert caught.value.args == ()
    assert grant._key_blob is None
    assert scopes == ["enter", ("exit", error)]
    if container is None or who == "nobody":
        assert provider.key_calls == []  # failed before the recipient's keys were fetched

    # Once the cause is gone, the same grant builds its seal.
    provider_with_user(user=alice.user, public_rings={bob.id: bob.public})
    grant.container = encrypted_container
    assert isinstance(grant.key_blob, SEAL)


def test_provider_errors_pass_unchanged(install_provider, alice, bob, encrypted_container):
    class Refused(Exception):
        pass

    def refuse(user_id):
        raise Refused(user_id)

    install_provider(types.SimpleNamespace(session=types.SimpleNamespace(user=alice.user),
                                           keys=types.SimpleNamespace(get=refuse)))
    grant = Access(bob.id)
    grant.container = encrypted_container
    with pytest.raises(Refused):
        grant.key_blob
    assert grant._key_blob is None


# --- audit fields ---------------------------------------------------------------------------

NAIVE = datetime.datetime(2020, 5, 6, 7, 8, 9)
AWARE = datetime.datetime(2020, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize("field", ["created_at", "modified_at"])
@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (NAIVE, NAIVE),
        (AWARE, AWARE),
        ("2020-05-06T07:08:09+02:00",
         datetime.datetime(2020, 5, 6, 7, 8, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))),
        ("2020-05-06", datetime.datetime(2020, 5, 6, tzinfo=datetime.timezone.utc)),
        (arrow.get("2020-05-06T07:08:09Z"), AWARE),
    ],
)
def test_time_fields(field, value, expected):
    grant = Access(UID)
    setattr(grant, field, value)
    got = getattr(grant, field)
    assert got == expected
    if expected is not None:
        assert type(got) is datetime.datetime
        assert (got.tzinfo is None) == (expected.tzinfo is None)
    if isinstance(value, datetime.datetime):
        assert got is value


@pytest.mark.parametrize("field", ["created_at", "modified_at"])
def test_time_field_keeps_its_value_on_bad_text(field):
    grant = Access(UID)
    setattr(grant, field, AWARE)
    with pytest.raises(Exception):
        setattr(grant, field, "the day after tomorrow")
    assert getattr(grant, field) is AWARE


@pytest.mark.parametrize("field", ["created_by", "modified_by"])
@pytest.mark.parametrize("value", [UID, UID.upper(), uuid.UUID(UID), zelto.utils.UUID(UID)])
def test_user_fields_become_uuid_values(field, value):
    grant = Access(UID)
    setattr(grant, field, value)
    got = getattr(grant, field)
    assert isinstance(got, zelto.utils.UUID) and got == uuid.UUID(UID)
    setattr(grant, field, None)
    assert getattr(grant, field) is None


@pytest.mark.parametrize("field", ["created_by", "modified_by"])
@pytest.mark.parametrize("value", ["not-a-uuid", ""])
def test_user_field_keeps_its_value_on_bad_text(field, value):
    grant = Access(UID)
    setattr(grant, field, UID)
    before = getattr(grant, field)
    with pytest.raises(ValueError):
        setattr(grant, field, value)
    assert getattr(grant, field) is before


# --- text form ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "<Access Expires=None " + FULL + ">"),
        ({"permissions": 0, "expiration": datetime.datetime(2030, 1, 2, 3, 4, 5)},
         "<Access Expires=2030-01-02 03:04:05 <Permission() int=0>>"),
        ({"permissions": 8, "expiration": datetime.datetime(2030, 1, 2, 3, 4, 5, 60, tzinfo=datetime.timezone.utc)},
         "<Access Expires=2030-01-02 03:04:05.000060+00:00 <Permission(access.view) int=8>>"),
    ],
)
def test_text_form(kwargs, text):
    grant = Access(UID, **kwargs)
    assert repr(grant) == str(grant) == text


# --- equality -------------------------------------------------------------------------------

FIELDS = ["user_id", "key_blob", "created_at", "created_by", "modified_at", "modified_by", "expiration", "permissions"]


def restored(key, **changes):
    """A grant as the local store rebuilds it; `changes` alter one stored value."""
    values = dict(user_id=UID, permissions=139, expiration=AWARE, key=key)
    audit = dict(created_at=AWARE, created_by=UID, modified_at=NAIVE, modified_by=UID)
    for name, value in changes.items():
        (values if name in values else audit)[name] = value
    grant = Access(values["user_id"], Permissions(value=values["permissions"]), values["expiration"], values["key"])
    for name, value in audit.items():
        setattr(grant, name, value)
    return grant


def test_grants_restored_from_the_same_values_are_equal(stored_key):
    assert restored(stored_key) == restored(stored_key)
    assert not (restored(stored_key) != restored(stored_key))


@pytest.mark.parametrize(
    "change",
    [
        {"user_id": str(uuid.uuid4())},
        {"user_id": uuid.UUID(UID)},  # the same id as a value, not as text
        {"permissions": 255},
        {"expiration": NAIVE},
        {"created_at": NAIVE},
        {"created_by": str(uuid.uuid4())},
        {"modified_at": AWARE},
        {"modified_by": str(uuid.uuid4())},
    ],
)
def test_one_differing_field_makes_grants_unequal(stored_key, change):
    a, b = restored(stored_key), restored(stored_key, **change)
    assert (a == b) is False and (b == a) is False
    assert (a != b) is True


def test_different_seals_make_grants_unequal(stored_key, logged_in, bob, encrypted_container):
    other = Access(bob.id)
    other.container = encrypted_container
    assert restored(stored_key) != restored(other.key_blob.b64)


@pytest.mark.parametrize("other", [None, 0, 255, UID, "x", Permissions(), object()])
def test_grant_is_unequal_to_non_grants_and_traces_nothing(install_provider, zelto_debug, caplog, other):
    install_provider(NoProvider())
    grant = Access(UID)
    with caplog.at_level(logging.DEBUG, logger="zelto.access"):
        assert (grant == other) is False
        assert (grant != other) is True
        assert (other == grant) is False
    assert caplog.records == []


def test_missing_field_counts_as_none(stored_key):
    a, b = restored(stored_key), restored(stored_key, created_at=None)
    del a._created_at
    assert a == b


def test_debug_trace_of_one_comparison(stored_key, zelto_debug, caplog):
    a, b = restored(stored_key), restored(stored_key, modified_at=AWARE)
    with caplog.at_level(logging.DEBUG, logger="zelto.access"):
        assert (a == b) is False
    records = [r for r in caplog.records if r.name == "zelto.access"]
    assert [r.levelno for r in records] == [logging.DEBUG] * 9
    assert records[0].getMessage() == "Comparing Access Equality"
    assert [r.msg for r in records[1:]] == ["%s %s"] * 8
    assert [r.args for r in records[1:]] == [(name, name != "modified_at") for name in FIELDS]


@pytest.mark.parametrize("zelto_level, parent_level", [(logging.NOTSET, logging.DEBUG), (logging.INFO, logging.DEBUG)])
def test_no_trace_unless_zelto_itself_is_at_debug(stored_key, caplog, zelto_level, parent_level):
    zelto_logger, root = logging.getLogger("zelto"), logging.getLogger()
    saved = zelto_logger.level, root.level
    zelto_logger.setLevel(zelto_level)
    root.setLevel(parent_level)
    try:
        with caplog.at_level(logging.DEBUG, logger="zelto.access"):
            assert restored(stored_key) == restored(stored_key)
    finally:
        zelto_logger.setLevel(saved[0])
        root.setLevel(saved[1])
    assert [r for r in caplog.records if r.name == "zelto.access"] == []


def test_unsealed_grants_without_container_compare_by_their_other_fields(logged_in, provider_with_user):
    a, b = Access(UID, 8), Access(UID, 8)
    assert a == b  # each build fails with an attribute error and reads as None
    assert a._key_blob is None and b._key_blob is None
    assert Access(UID, 8) != Access(UID, 9)

    provider_with_user(user=None)
    with pytest.raises(AssertionError):
        a == b


def test_comparison_builds_every_seal_even_after_a_mismatch(logged_in, alice, bob, encrypted_container):
    a, b = Access(bob.id), Access(alice.id)
    a.container = b.container = encrypted_container
    assert a != b
    assert isinstance(a._key_blob, SEAL) and isinstance(b._key_blob, SEAL)
    assert logged_in.key_calls == [bob.id, alice.id]


def test_separately_sealed_grants_stay_unequal(logged_in, bob, encrypted_container):
    a, b = Access(bob.id), Access(bob.id)
    a.container = b.container = encrypted_container
    assert a != b
    assert a != b
    assert logged_in.key_calls == [bob.id, bob.id]


def test_grant_equals_itself_and_seals_once(logged_in, bob, encrypted_container, zelto_debug):
    grant = Access(bob.id)
    grant.container = encrypted_container
    assert grant == grant
    assert logged_in.key_calls == [bob.id]


def test_getter_errors_other_than_attribute_errors_end_the_comparison(logged_in, bob, monkeypatch):
    def broken(**kwargs):
        raise RuntimeError("sealing failed")

    monkeypatch.setattr(zelto.access, "SEAL", broken)
    a, b = Access(bob.id), Access(bob.id)
    a.container = b.container = types.SimpleNamespace(id=1, container_keys=2)
    with pytest.raises(RuntimeError, match="sealing failed"):
        a == b


def test_inequality_goes_through_the_instance_equality():
    grant = Access(UID)
    grant.__eq__ = lambda other: True
    assert (grant != 5) is False


def test_module_logger_and_names():
    assert zelto.access.log is logging.getLogger("zelto.access")
    assert zelto.access.Permissions is Permissions and zelto.access.SEAL is SEAL
    assert zelto.access.datetime is datetime.datetime and zelto.access.UUID is zelto.utils.UUID
    assert Access.key_blob.__doc__.startswith(
        "The unique keys required to decrypt the container for this particular access"
    )


def test_subclass_audit_setters_run_when_built():
    # Access() stores None in the audit fields in place only while its own properties are found.
    calls = []

    def recording(name):
        inherited = getattr(Access, name)
        return property(inherited.fget, lambda self, value: calls.append((name, value)) or inherited.fset(self, value))

    names = ["created_at", "created_by", "modified_at", "modified_by"]
    grant = type("RecordingAccess", (Access,), {n: recording(n) for n in names})(uuid.uuid4(), 139)
    assert calls == [(n, None) for n in names]
    assert [getattr(grant, n) for n in names] == [None] * 4
