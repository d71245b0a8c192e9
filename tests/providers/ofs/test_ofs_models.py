"""Column types, the column key and the local tables, on a real SQLite file."""
import base64
import binascii
import datetime
import types
import uuid

import arrow
import pytest
import sqlalchemy as sa
from sqlalchemy_utils import EncryptedType

import zelto.crypto
import zelto.providers.ofs as ofs
from zelto.access import Access
from zelto.crypto.container import ContainerKeys
from zelto.crypto.keys import AuthKey, KeyRingSchema, KeyType
from zelto.crypto.seal import SEAL
from zelto.permissions import Permissions
from zelto.providers.ofs import models
from zelto.providers.ofs.models import GUID, Binary, Container, ContainerAccess, DateTime, Event, Key, User

from ofs_support import LocalUser, public_pem

UTC = datetime.timezone.utc
PLUS_TWO = datetime.timezone(datetime.timedelta(hours=2))
NOW = datetime.datetime(2026, 12, 17, 14, 0, 5, 120000, tzinfo=UTC)


# ---------------------------------------------------------------------------------------------
# Column types
# ---------------------------------------------------------------------------------------------

U = uuid.UUID("0badc0de-0000-4000-8000-00000000beef")


class UUIDChild(uuid.UUID):
    pass


@pytest.mark.parametrize("value", [U, UUIDChild(str(U)), str(U), U.hex, str(U).upper(), "{%s}" % U,
                                   "urn:uuid:" + str(U), "0badc0de-0000-4000-8000-0000-0000beef"])
def test_guid_spellings_give_the_same_text(value):
    assert GUID().process_bind_param(value, None) == "0badc0de00004000800000000000beef"


def test_guid_edges():
    g = GUID()
    assert g.process_bind_param(uuid.UUID(int=0), dialect=object()) == "0" * 32
    assert g.process_bind_param(uuid.UUID(int=1), None) == "0" * 31 + "1"
    back = g.process_result_value("0badc0de00004000800000000000beef", None)
    assert type(back) is uuid.UUID and back == U
    assert g.process_bind_param(None, None) is g.process_result_value(None, None) is None
    for bad in ("not a uuid", "0badc0de+0000-4000-8000-00000000beef", "0badc0de00004000800000000000beeg", ""):
        with pytest.raises(ValueError):
            g.process_bind_param(bad, None)
    with pytest.raises(ValueError):
        g.process_result_value("zz", None)
    assert isinstance(g.impl_instance, sa.CHAR) and g.impl_instance.length == 32


@pytest.mark.parametrize("value, text, back", [
    (b"\x00\xffA", "00ff41", b"\x00\xffA"),
    (b"", "", b""),
    ("é", "c3a9", "é".encode()),
    (bytearray(b"ab"), None, None),
])
def test_binary_round_trip(value, text, back):
    b = Binary()
    if text is None:  # neither bytes nor text: no encode
        with pytest.raises(AttributeError):
            b.process_bind_param(value, None)
        return
    assert b.process_bind_param(value, None) == text
    assert b.process_result_value(text, None) == back


def test_binary_refuses_broken_hex():
    for bad in ("abc", "zz"):
        with pytest.raises(binascii.Error):
            Binary().process_result_value(bad, None)
    assert Binary.__doc__ == "A bytes adapter for sqlite."


@pytest.mark.parametrize("value, text", [
    (datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=PLUS_TWO), "2026-01-02T03:04:05+02:00"),
    (datetime.datetime(2026, 1, 2, 3, 4, 5, 7), "2026-01-02T03:04:05.000007+00:00"),
    ("2026-01-02T03:04:05-05:30", "2026-01-02T03:04:05-05:30"),
    (arrow.Arrow(2026, 1, 2, tzinfo=PLUS_TWO), "2026-01-02T00:00:00+02:00"),
])
def test_datetime_text(value, text):
    d = DateTime()
    assert d.process_bind_param(value, None) == text
    back = d.process_result_value(text, None)
    assert type(back) is datetime.datetime and back.utcoffset() is not None
    assert back == (arrow.get(value).datetime)


def test_datetime_keeps_an_arrow_as_it_is():
    class Marked(arrow.Arrow):
        def isoformat(self, *args, **kwargs):
            return "marked " + super().isoformat(*args, **kwargs)

    # arrow.get would hand back a plain Arrow and lose the subclass's text.
    assert DateTime().process_bind_param(Marked(2026, 5, 6, tzinfo=UTC), None) == "marked 2026-05-06T00:00:00+00:00"
    assert DateTime().process_bind_param(None, None) is None
    assert DateTime.__doc__.startswith("TZ Aware DateTime for sqlite.")


# ---------------------------------------------------------------------------------------------
# Column key
# ---------------------------------------------------------------------------------------------

def expected_key(private):
    return zelto.crypto.KDF2(zelto.crypto.to_der_private(private))


def test_key_comes_from_signing_key_zero_even_when_inactive(login):
    zero, one = AuthKey(), AuthKey()
    zero.active = False
    ring = {KeyType.AUTH: {1: one, 0: zero}}
    login(types.SimpleNamespace(keys=ring))
    assert models.get_sa_key() == expected_key(zero.private) != expected_key(one.private)


def test_key_is_cached_until_cleared(login):
    first = login(LocalUser())
    key = models.get_sa_key()
    ofs.session.user = None
    assert models.get_sa_key() is key
    second = login(LocalUser())  # clears the cache
    assert models.get_sa_key() == expected_key(second.keys[KeyType.AUTH][0].private) != key
    assert first is not second


@pytest.mark.parametrize("user, error", [
    (None, AttributeError),
    (types.SimpleNamespace(keys={KeyType.AUTH: {1: AuthKey()}}), KeyError),
])
def test_failed_key_leaves_the_cache_empty(login, user, error):
    login(user)
    with pytest.raises(error):
        models.get_sa_key()
    good = login(LocalUser())
    ofs.session.user = user  # login() cleared the cache; put the failing user back
    with pytest.raises(error):
        models.get_sa_key()
    ofs.session.user = good
    assert models.get_sa_key() == expected_key(good.auth.private)
    with pytest.raises(TypeError):
        models.get_sa_key(1)


def test_encrypted_is_bound_to_the_key_function():
    column = models.Encrypted(GUID)
    assert isinstance(column, EncryptedType) and isinstance(column.underlying_type, GUID)
    assert column.key is models.get_sa_key
    assert models.get_sa_key.__doc__ == "The database key is derived from the logged in user's first signing key."


# ---------------------------------------------------------------------------------------------
# Tables on a real file
# ---------------------------------------------------------------------------------------------

def test_declared_nullability_and_keys():
    expected = {
        "users": [("id", False, True)],
        "keys": [("id", False, True), ("user_id", False, False), ("active", False, False),
                 ("key_type", False, False), ("pub_key", False, False), ("index", False, False)],
        "containers": [("id", False, True), ("type", True, False), ("length", False, False),
                       ("created_at", True, False), ("created_by", True, False), ("modified_at", True, False),
                       ("modified_by", True, False), ("ofs_location", True, False), ("synced_at", False, False),
                       ("portion", False, False)],
        "container_accesses": [("user_id", False, True), ("container_id", False, True), ("created_at", True, False),
                               ("created_by", True, False), ("modified_at", True, False),
                               ("modified_by", True, False), ("permissions", False, False),
                               ("expires_at", True, False), ("key_blob", False, False)],
        "events": [("id", False, True), ("action", False, False), ("changes", True, False),
                   ("client_app_name", True, False), ("container_expired_at", True, False),
                   ("container_id", True, False), ("container_modified_at", True, False),
                   ("container_type", True, False), ("date", False, False), ("related_user_id", True, False),
                   ("type", False, False)],
    }
    for cls in (User, Key, Container, ContainerAccess, Event):
        table = cls.__table__
        got = [(c.name, c.nullable, c.primary_key) for c in table.columns]
        assert got == expected[table.name]
        assert all(isinstance(c.type, EncryptedType) for c in table.columns if c.name != "id" or cls is not Key)
    assert isinstance(Key.__table__.c.id.type, sa.Integer)
    assert [c.name for c in ContainerAccess.__table__.primary_key.columns] == ["user_id", "container_id"]
    fk, = ContainerAccess.__table__.foreign_keys
    assert (fk.target_fullname, fk.onupdate, fk.ondelete) == ("containers.id", "CASCADE", "CASCADE")


def container(**kw):
    values = dict(id=uuid.uuid4(), length=10, synced_at=NOW, portion="content")
    values.update(kw)
    return Container(**values)


def grant(user_id, container_id=None, **kw):
    values = dict(user_id=user_id, permissions=139, key_blob=b"")
    if container_id is not None:
        values["container_id"] = container_id
    values.update(kw)
    return ContainerAccess(**values)


def test_keys_rows(db, user):
    s = db.session
    s.add_all([Key(user_id=user.id, key_type=KeyType.AUTH, pub_key=public_pem(user.auth), index=0),
               Key(user_id=str(user.id), key_type=KeyType.DERIVATION, pub_key=public_pem(user.deriv), index=0)])
    s.commit()
    s.expunge_all()
    rows = s.query(Key).filter_by(user_id=user.id).order_by(Key.id).all()
    assert [(r.id, r.active, r.key_type, r.index) for r in rows] == [
        (1, True, KeyType.AUTH, 0), (2, True, KeyType.DERIVATION, 0)]
    assert rows[0].pub_key == public_pem(user.auth) and rows[0].user_id == user.id
    ring = KeyRingSchema().load(rows, many=True).data
    assert ring.user_id == user.id and ring[KeyType.AUTH][0].public.public_numbers() == \
        user.auth.public.public_numbers()

    s.add(Key(user_id=user.id, key_type=KeyType.AUTH, pub_key=b"other", index=0))
    with pytest.raises(sa.exc.IntegrityError):
        s.commit()
    s.rollback()
    assert 'CREATE INDEX ix_keys_user_id' in "".join(
        r[0] for r in s.execute(sa.text("select sql from sqlite_master where sql is not null")))


def test_grants_load_with_their_container_in_one_query(db, user):
    s = db.session
    other = uuid.uuid4()
    c = container()
    c.access[user.id] = grant(user.id)
    c.access[other] = grant(other, created_at=NOW, created_by=user.id)
    s.add(c)
    s.commit()
    s.expunge_all()

    statements = []
    sa.event.listen(db.engine, "before_cursor_execute", lambda *a: statements.append(a[2]))
    loaded = s.query(Container).one()
    assert len(statements) == 1 and "JOIN" in statements[0]
    assert set(loaded.access) == {user.id, other}
    assert all(type(k) is uuid.UUID for k in loaded.access)
    assert loaded.access[other].container is loaded and loaded.access[other].created_by == user.id


def test_grant_constraints_and_cascades(db, user):
    s = db.session
    c = container()
    cid = c.id
    s.add(c)
    s.add(grant(user.id, cid))
    s.commit()
    s.expunge_all()

    s.add(grant(user.id, cid))
    with pytest.raises(sa.exc.IntegrityError):
        s.commit()
    s.rollback()
    s.add(grant(user.id, uuid.uuid4()))
    with pytest.raises(sa.exc.IntegrityError):  # foreign keys are enforced
        s.commit()
    s.rollback()

    new_id = uuid.uuid4()
    table = Container.__table__
    s.execute(table.update().where(table.c.id == cid).values(id=new_id))
    s.commit()
    s.expunge_all()
    assert s.query(ContainerAccess).one().container_id == new_id
    s.execute(table.delete().where(table.c.id == str(new_id)))
    s.commit()
    assert s.query(ContainerAccess).count() == 0


def test_events_accept_null_times_and_read_changes_back(db):
    s = db.session
    changes = {"permissions": [139, 255], "note": "päss", "nested": {"list": [1.5, None, True]}}
    s.add(Event(id=2 ** 40, action="access_changed", changes=changes, date=NOW, type="container",
                container_expired_at=None, container_modified_at=None))
    s.add(Event(id=1, action="a", date=NOW, type="t"))
    s.commit()
    s.expunge_all()
    big, small = s.get(Event, 2 ** 40), s.get(Event, 1)
    assert big.id == 2 ** 40 and big.changes == changes
    assert big.container_expired_at is None and big.container_modified_at is None
    assert small.changes is None and small.date == NOW
    s.add(Event(id=3, action="a", type="t"))
    with pytest.raises(sa.exc.IntegrityError):
        s.commit()
    s.rollback()
    raw = db.path.read_bytes()
    assert b"nested" not in raw and b"access_changed" not in raw


@pytest.fixture
def sealed(user):
    recipient = LocalUser()
    rows = [types.SimpleNamespace(index=0, active=True, pub_key=public_pem(k), key_type=t, user_id=recipient.id)
            for k, t in ((recipient.auth, KeyType.AUTH), (recipient.deriv, KeyType.DERIVATION))]
    public = KeyRingSchema().load(rows, many=True).data
    return recipient, SEAL(container_id=uuid.uuid4(), container_keys=ContainerKeys(), sender_keys=user.keys,
                           recip_keys=public)


def test_make_class_restores_the_grant(db, user, sealed):
    recipient, seal = sealed
    s = db.session
    c = container()
    expiry = datetime.datetime(2027, 1, 1, 12, tzinfo=PLUS_TWO)
    c.access[recipient.id] = grant(recipient.id, permissions=139, expires_at=expiry, key_blob=seal.raw,
                                   created_at=NOW, created_by=user.id)
    c.access[user.id] = grant(user.id, permissions=255)
    s.add(c)
    s.commit()
    s.expunge_all()
    rows = s.query(Container).one().access

    access = rows[recipient.id].make_class()
    assert type(access) is Access
    assert access.user_id == recipient.id and int(access.permissions) == 139
    assert access.permissions == Permissions(value=139)
    assert access.expiration == expiry and access.expiration.utcoffset() == datetime.timedelta(hours=2)
    assert (access.created_at, access.created_by, access.modified_at, access.modified_by) == (
        NOW, user.id, None, None)
    assert access.key_blob == seal and access.key_blob.raw == seal.raw

    bare = rows[user.id].make_class()
    assert bare._key_blob is None and int(bare.permissions) == 255 and bare.expiration is None
    assert ContainerAccess.make_class.__doc__ == \
        "Converts a DB result row into an :class:`Access <zelto.access.Access>` instance."


def test_broken_key_blob_fails_in_access(user):
    row = grant(user.id, key_blob=b"not an envelope")
    with pytest.raises(Exception) as info:
        row.make_class()
    assert not isinstance(info.value, (AttributeError, TypeError))


def test_file_holds_no_plaintext(db, user, sealed):
    recipient, seal = sealed
    s = db.session
    cid = uuid.uuid4()
    s.add(User(id=str(user.id)))
    s.add(Key(user_id=recipient.id, key_type=KeyType.AUTH, pub_key=public_pem(recipient.auth), index=7))
    c = container(id=cid, type="medical-record", ofs_location="/secret/place", portion="header portion")
    c.access[recipient.id] = grant(recipient.id, key_blob=seal.raw, expires_at=NOW)
    s.add(c)
    s.commit()
    db.session.remove()
    db.engine.dispose()
    raw = db.path.read_bytes()
    for plain in (str(user.id), user.id.hex, recipient.id.hex, cid.hex, "medical-record", "/secret/place",
                  "header portion", "signingKeys", public_pem(recipient.auth)[:40].decode(), seal.raw.hex()[:32],
                  "2026-12-17", "content"):
        assert plain.encode() not in raw, plain
    assert seal.raw[:32] not in raw


def test_rows_of_one_user_do_not_open_with_another_users_key(db, user, login):
    s = db.session
    s.add(container(type="private label"))
    s.commit()
    db.session.remove()

    login(LocalUser())
    try:
        values = [r[0] for r in db.session.execute(sa.select(Container.type))]
    except ValueError:  # "Invalid decryption key", the usual outcome
        values = None
    assert values != ["private label"]
    db.session.remove()
    login(user)
    assert [r[0] for r in db.session.execute(sa.select(Container.type))] == ["private label"]


def test_module_bindings_and_relationship():
    import zelto.access
    import zelto.permissions
    from zelto.crypto import keys
    from zelto.providers.ofs import database

    assert models.ofs is ofs and models.crypto is zelto.crypto and models.KeyType is keys.KeyType
    assert models.Access is zelto.access.Access and models.Permissions is zelto.permissions.Permissions
    assert models.Base is database.Base and models.sa is sa
    assert all(issubclass(t, sa.types.TypeDecorator) for t in (GUID, Binary, DateTime))
    assert Binary.impl is sa.CHAR and DateTime.impl is sa.CHAR
    relationship = Container.access.property
    assert relationship.mapper.class_ is ContainerAccess and relationship.lazy == "joined"
    assert ContainerAccess.container.property.uselist is False
    assert Container.access.property.collection_class is not None
    names = [n for n in vars(models) if n in ("GUID", "Binary", "DateTime", "get_sa_key", "Encrypted", "User",
                                               "Key", "Container", "ContainerAccess", "Event")]
    assert names == ["GUID", "Binary", "DateTime", "get_sa_key", "Encrypted", "User", "Key", "Container",
                     "ContainerAccess", "Event"]
