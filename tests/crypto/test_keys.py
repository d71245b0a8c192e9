"""Keys, key kinds, key rings and the key-row schema: construction, equality, ring order and
the records a ring is built from."""
import types
import uuid

import marshmallow
import pytest
from cryptography.hazmat.primitives import serialization

import zelto.crypto
from zelto.crypto import keys
from zelto.crypto.keys import AuthKey, DerivationKey, Key, KeyRing, KeyRingSchema, KeyType
from zelto.crypto.wallet import Wallet
from zelto.utils import UUID

BOTH = "Provide either private or public key material, not both."
PRIV_PEM = "Private Key is not an EC P384 in PEM foramt."
PUB_PEM = "Public Key is not an EC P384 key in PEM format."


def private_pem(key):
    return zelto.crypto.to_pem_private(key.private)


def public_pem(key):
    return key.public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.fixture(scope="module")
def auth():
    return AuthKey()


@pytest.fixture(scope="module")
def deriv():
    return DerivationKey()


def test_module_constants():
    assert keys.log.name == "zelto.crypto.keys"
    assert keys.crypto is zelto.crypto and keys.UUID is UUID


def test_key_type_values_are_the_texts_themselves():
    assert (KeyType.AUTH, KeyType.DERIVATION) == ("signingKeys", "derivationKeys")
    assert type(KeyType.AUTH) is str and KeyType.__bases__ == (object,)


# ---------------------------------------------------------------------------------------------
# Key
# ---------------------------------------------------------------------------------------------

def test_key_class_surface():
    assert Key.__doc__ == "Provides a common interface for a key."
    assert Key.size == 32
    assert [n for n in vars(Key) if n in ("__init__", "__repr__", "__eq__", "__ne__")] == [
        "__init__", "__repr__", "__eq__", "__ne__"]
    assert Key.__hash__ is None
    assert AuthKey.__bases__ == (Key,) and DerivationKey.__bases__ == (Key,)
    with pytest.raises(TypeError):
        hash(Key(KeyType.AUTH))


def test_key_without_material():
    key = Key(KeyType.AUTH)
    assert (key.type, key.active, key.private, key.public) == ("signingKeys", True, None, None)
    assert repr(key) == "<signingKeys Private: False Public: False>"
    assert not hasattr(key, "index") and not hasattr(key, "user_id")
    # A key with no material equals nothing, not even itself.
    assert (key == key, key != key) == (False, True)


@pytest.mark.parametrize("as_text", [False, True])
def test_key_from_private_pem_has_both_halves(auth, as_text):
    pem = private_pem(auth)
    key = Key(KeyType.AUTH, pem.decode() if as_text else pem)
    assert key.private.private_numbers() == auth.private.private_numbers()
    assert key.public.public_numbers() == auth.public.public_numbers()
    assert repr(key) == "<signingKeys Private: True Public: True>"


@pytest.mark.parametrize("empty", [None, "", b""])
def test_key_from_public_pem(deriv, empty):
    key = Key(key_type=KeyType.DERIVATION, private=empty, public=public_pem(deriv).decode())
    assert key.private is None
    assert key.public.public_numbers() == deriv.public.public_numbers()
    assert repr(key) == "<derivationKeys Private: False Public: True>"


def test_any_kind_text_is_kept(auth):
    assert Key("anything", public=public_pem(auth)).type == "anything"
    assert repr(Key(7)) == "<7 Private: False Public: False>"
    # The text form is made from the kind's own text, whatever characters it holds.
    assert repr(Key("lone \udc80")) == "<lone \udc80 Private: False Public: False>"


def test_both_halves_are_refused_before_anything_is_loaded(monkeypatch, auth):
    calls = []
    real = zelto.crypto.p384
    stub = types.SimpleNamespace(
        load_pem_private_key=lambda k: calls.append("private") or real.load_pem_private_key(k),
        load_pem_public_key=lambda k: calls.append("public") or real.load_pem_public_key(k))
    monkeypatch.setattr(zelto.crypto, "p384", stub)
    with pytest.raises(ValueError) as info:
        Key(KeyType.AUTH, private_pem(auth), public_pem(auth))
    assert info.value.args == (BOTH,) and calls == []
    # The loader is reached through the package at call time; a private key never asks the
    # public loader.
    Key(KeyType.AUTH, private_pem(auth), "")
    assert calls == ["private"]


@pytest.mark.parametrize("kwargs, message", [
    ({"private": "-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n"}, PRIV_PEM),
    ({"public": b"not a key"}, PUB_PEM),
])
def test_unreadable_pem_passes_the_loader_error(kwargs, message):
    with pytest.raises(ValueError) as info:
        Key(KeyType.AUTH, **kwargs)
    assert info.value.args == (message,)


def test_generated_keys(auth, deriv):
    other = AuthKey()
    for key, kind in [(auth, "signingKeys"), (other, "signingKeys"), (deriv, "derivationKeys")]:
        assert (key.type, key.active) == (kind, True)
        assert key.public.public_numbers() == key.private.public_key().public_numbers()
        assert not hasattr(key, "index") and not hasattr(key, "user_id")
        assert repr(key) == "<%s Private: True Public: True>" % kind
    assert auth != other and not auth == other
    assert auth.private.private_numbers() != other.private.private_numbers()


def test_generation_uses_the_back_end_in_force_at_call_time(monkeypatch):
    seen = []
    real_ec = zelto.crypto.ec

    def generate(curve, backend):
        seen.append((type(curve), backend))
        return real_ec.generate_private_key(curve)

    marker = object()
    monkeypatch.setattr(zelto.crypto, "ec", types.SimpleNamespace(SECP384R1=real_ec.SECP384R1,
                                                                  generate_private_key=generate))
    monkeypatch.setattr(zelto.crypto, "backend", marker)
    AuthKey()
    DerivationKey()
    assert seen == [(real_ec.SECP384R1, marker)] * 2


def key_equality_cases():
    a, b = AuthKey(), AuthKey()
    pem = private_pem(a)

    def plain(kind=KeyType.AUTH, **kw):
        return Key(kind, **kw)

    inactive = plain(private=pem)
    inactive.active = False
    indexed = plain(private=pem)
    indexed.index, indexed.user_id = 5, uuid.uuid4()
    return [
        # left, right, equal
        (plain(private=pem), plain(private=pem), True),
        (plain(private=pem), indexed, True),
        (plain(public=public_pem(a)), plain(public=public_pem(a).decode()), True),
        (plain(private=pem), inactive, False),
        (plain(private=pem), plain(KeyType.DERIVATION, private=pem), False),
        (plain(private=pem), plain(public=public_pem(a)), False),
        (plain(public=public_pem(a)), plain(private=pem), False),
        (plain(public=public_pem(a)), plain(public=public_pem(b)), False),
        (plain(private=pem), plain(private=private_pem(b)), False),
        (a, plain(private=pem), False),
        (plain(private=pem), a, False),
        (AuthKey(), DerivationKey(), False),
        (plain(private=pem), None, False),
        (plain(private=pem), "signingKeys", False),
    ]


@pytest.mark.parametrize("left, right, equal", key_equality_cases())
def test_key_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


# ---------------------------------------------------------------------------------------------
# KeyRing
# ---------------------------------------------------------------------------------------------

def record(key, index, active=True):
    return {"key": private_pem(key).decode(), "index": index, "active": active, "isPublic": False}


def fake_wallet(user_id, signing=(), derivation=(), encrypted=False):
    """An object with just what a ring reads of a wallet."""
    data = {"userId": str(user_id),
            "signingKeys": {str(i): r for i, r in enumerate(signing)},
            "derivationKeys": {str(i): r for i, r in enumerate(derivation)}}
    return types.SimpleNamespace(encrypted=encrypted, data=data)


def pub_record(key, index, key_type="auth", active=True):
    return {"keyType": key_type, "pubKey": public_pem(key), "index": index, "active": active}


def test_ring_from_a_new_wallet(auth, deriv):
    uid = uuid.uuid4()
    ring = KeyRing(Wallet(signing_key=auth, derivation_key=deriv, user_id=uid))
    assert isinstance(ring, dict) and list(ring) == [KeyType.AUTH, KeyType.DERIVATION]
    assert ring.user_id == uid and isinstance(ring.user_id, UUID)
    for kind, source in [(KeyType.AUTH, auth), (KeyType.DERIVATION, deriv)]:
        assert list(ring[kind]) == [0]
        key = ring[kind][0]
        assert type(key) is Key
        assert (key.type, key.index, key.active, key.user_id) == (kind, 0, True, uid)
        assert key.private.private_numbers() == source.private.private_numbers()
        assert key == Key(kind, private_pem(source))
    # The ring shows as the map it is.
    assert repr(ring) == repr(dict(ring))


def test_ring_takes_index_and_active_from_the_records(auth, deriv):
    uid = uuid.uuid4()
    wallet = fake_wallet(uid, signing=[record(auth, 7, active=False)], derivation=[record(deriv, 3)])
    ring = KeyRing(wallet=wallet)
    assert list(ring[KeyType.AUTH]) == [7] and ring[KeyType.AUTH][7].active is False
    assert list(ring[KeyType.DERIVATION]) == [3]
    assert ring.get_first_valid(KeyType.AUTH) is None


def test_ring_from_a_wallet_with_empty_kind_maps():
    ring = KeyRing(fake_wallet(uuid.uuid4()))
    assert ring == KeyRing(pub_keys=[], user_id="x")
    assert ring.user_id is None and dict(ring) == {KeyType.AUTH: {}, KeyType.DERIVATION: {}}


def test_encrypted_wallet_is_refused():
    with pytest.raises(ValueError) as info:
        KeyRing(Wallet(enc_data=b"stored bytes"))
    assert info.value.args == ("Can only accept decrypted key files.",)


@pytest.mark.parametrize("drop", ["userId", "signingKeys", "derivationKeys"])
def test_wallet_data_missing_a_member(auth, deriv, drop):
    wallet = fake_wallet(uuid.uuid4(), signing=[record(auth, 0)], derivation=[record(deriv, 0)])
    del wallet.data[drop]
    with pytest.raises(KeyError):
        KeyRing(wallet)


def test_only_the_wallet_is_read_when_both_are_given(auth, deriv):
    uid = uuid.uuid4()
    ring = KeyRing(fake_wallet(uid, signing=[record(auth, 0)]), [pub_record(deriv, 4)], uuid.uuid4())
    assert ring.user_id == uid and list(ring[KeyType.AUTH]) == [0] and ring[KeyType.DERIVATION] == {}


@pytest.mark.parametrize("key_type, kind", [
    ("auth", KeyType.AUTH),
    ("signing", KeyType.DERIVATION),
    ("derivation", KeyType.DERIVATION),
    ("AUTH", KeyType.DERIVATION),
    ("", KeyType.DERIVATION),
])
def test_public_record_kinds(auth, key_type, kind):
    uid = uuid.uuid4()
    ring = KeyRing(pub_keys=[pub_record(auth, 2, key_type)], user_id=str(uid))
    key = ring[kind][2]
    assert (key.type, key.index, key.user_id, key.private) == (kind, 2, uid, None)
    assert key.public.public_numbers() == auth.public.public_numbers()
    assert ring.user_id == uid


def test_public_ring_keeps_no_owner_without_keys():
    ring = KeyRing(pub_keys=[], user_id=str(uuid.uuid4()))
    assert ring.user_id is None and dict(ring) == {KeyType.AUTH: {}, KeyType.DERIVATION: {}}


def test_later_record_of_the_same_kind_and_index_replaces(auth, deriv):
    ring = KeyRing(pub_keys=[pub_record(auth, 0), pub_record(deriv, 0)], user_id=uuid.uuid4())
    assert list(ring[KeyType.AUTH]) == [0]
    assert ring[KeyType.AUTH][0].public.public_numbers() == deriv.public.public_numbers()


def test_record_with_empty_public_key_gives_a_key_without_material():
    ring = KeyRing(pub_keys=[{"keyType": "auth", "pubKey": "", "index": 0, "active": True}], user_id=uuid.uuid4())
    key = ring[KeyType.AUTH][0]
    assert key.private is None and key.public is None


@pytest.mark.parametrize("user_id", [None, ""])
def test_public_ring_without_owner_is_an_assertion(user_id):
    with pytest.raises(AssertionError) as info:
        KeyRing(pub_keys=[], user_id=user_id)
    assert info.value.args == ()
    with pytest.raises(AssertionError):
        KeyRing()


@pytest.mark.parametrize("pub_keys, user_id, error", [
    (None, "someone", TypeError),
    ([{"keyType": "auth", "index": 0, "active": True}], "someone", KeyError),
    ([{"pubKey": "", "index": 0, "active": True}], "someone", KeyError),
    ([{"keyType": "auth", "pubKey": "", "active": True}], "someone", KeyError),
    ([{"keyType": "auth", "pubKey": "", "index": 0}], "someone", KeyError),
    ([{"keyType": "auth", "pubKey": "", "index": 0, "active": True}], "not a uuid", ValueError),
])
def test_public_ring_errors(pub_keys, user_id, error):
    with pytest.raises(error):
        KeyRing(pub_keys=pub_keys, user_id=user_id)


def test_failed_store_leaves_earlier_keys(auth, deriv):
    uid = uuid.uuid4()
    ring = KeyRing(pub_keys=[pub_record(auth, 0)], user_id=uid)
    with pytest.raises(ValueError):
        ring.set_public_key({"keyType": "auth", "pubKey": b"junk", "index": 1, "active": True}, uuid.uuid4())
    assert list(ring[KeyType.AUTH]) == [0] and ring.user_id == uid
    # A finished ring still takes keys; each store resets the owner.
    other = uuid.uuid4()
    ring.set_public_key(pub_record(deriv, 0, "signing"), other)
    assert ring.user_id == other and ring[KeyType.DERIVATION][0].user_id == other


@pytest.mark.parametrize("stored, first", [
    ([(0, False), (1, True), (2, True)], 1),
    ([(2, True), (0, False), (1, True)], 1),
    ([(5, True), (3, False), (1, False), (4, True)], 4),
    ([(0, False), (1, False)], None),
    ([], None),
])
def test_get_first_valid_walks_ascending_indexes(auth, stored, first):
    ring = KeyRing(pub_keys=[pub_record(auth, i, active=a) for i, a in stored], user_id=uuid.uuid4())
    # The kind map itself iterates in ascending order, whatever order the records came in.
    assert list(ring[KeyType.AUTH]) == sorted(i for i, _ in stored)
    assert [k.index for k in ring[KeyType.AUTH].values()] == sorted(i for i, _ in stored)
    found = ring.get_first_valid(KeyType.AUTH)
    assert (found.index if found is not None else None) == first
    assert ring.get_first_valid(KeyType.DERIVATION) is None


def test_get_first_valid_on_a_kind_map_filled_directly(auth):
    # Callers may fill a kind map themselves, in any order: the walk is still by ascending index.
    ring = KeyRing(pub_keys=[], user_id=uuid.uuid4())
    keys_by_index = {}
    for index, active in [(2, True), (0, False), (1, True)]:
        key = Key(KeyType.AUTH, public=public_pem(auth))
        key.index, key.active = index, active
        keys_by_index[index] = key
        ring[KeyType.AUTH][index] = key
    assert ring.get_first_valid(KeyType.AUTH) is keys_by_index[1]
    ring[KeyType.DERIVATION] = {5: keys_by_index[2], 3: keys_by_index[1]}
    assert ring.get_first_valid(KeyType.DERIVATION) is keys_by_index[1]


def test_private_records_are_ordered_too(auth, deriv):
    wallet = fake_wallet(uuid.uuid4(), signing=[record(auth, 3), record(deriv, 1, active=False), record(auth, 2)])
    ring = KeyRing(wallet)
    assert list(ring[KeyType.AUTH]) == [1, 2, 3]
    assert ring.get_first_valid(KeyType.AUTH).index == 2


@pytest.mark.parametrize("lookup", [
    lambda r: r.get_first_valid("auth"),
    lambda r: r["nope"],
    lambda r: r[KeyType.AUTH][9],
])
def test_unknown_kind_or_index_is_a_key_error(auth, lookup):
    ring = KeyRing(pub_keys=[pub_record(auth, 0)], user_id=uuid.uuid4())
    with pytest.raises(KeyError):
        lookup(ring)


def test_ring_equality(auth, deriv):
    uid = uuid.uuid4()
    a = KeyRing(pub_keys=[pub_record(auth, 0)], user_id=uid)
    b = KeyRing(pub_keys=[pub_record(deriv, 3, "signing")], user_id=str(uid))
    c = KeyRing(pub_keys=[pub_record(auth, 0)], user_id=uuid.uuid4())
    empty1, empty2 = KeyRing(pub_keys=[], user_id="x"), KeyRing(pub_keys=[], user_id="y")
    plain = {KeyType.AUTH: dict(a[KeyType.AUTH]), KeyType.DERIVATION: {}}
    cases = [(a, b, True), (a, c, False), (empty1, empty2, True), (a, plain, False), (plain, a, False),
             (a, None, False)]
    for left, right, equal in cases:
        assert (left == right) is equal and (left != right) is (not equal)
    with pytest.raises(TypeError):
        hash(a)


# ---------------------------------------------------------------------------------------------
# KeyRingSchema
# ---------------------------------------------------------------------------------------------

def row(key, index, key_type, user_id, active=True):
    return types.SimpleNamespace(index=index, active=active, pub_key=public_pem(key), key_type=key_type,
                                 user_id=user_id)


def test_schema_shape():
    assert issubclass(KeyRingSchema, marshmallow.Schema)
    declared = KeyRingSchema._declared_fields
    assert [(n, type(f).__name__) for n, f in declared.items()] == [
        ("index", "Integer"), ("userId", "String"), ("keyType", "String"), ("pubKey", "Raw"), ("active", "Boolean")]
    for f in declared.values():
        assert (f.required, f.allow_none, f.load_from) == (False, False, None)
    assert KeyRingSchema.make_dict.__marshmallow_tags__ == {("pre_load", True)}
    assert KeyRingSchema.make_key_ring.__marshmallow_tags__ == {("post_load", True)}


def test_schema_loads_rows_into_a_public_ring(auth, deriv):
    uid = uuid.uuid4()
    rows = [row(auth, 0, "signingKeys", uid), row(deriv, 1, "derivationKeys", UUID(str(uid)), active=False),
            row(deriv, 0, "derivationKeys", uid)]
    result = KeyRingSchema().load(rows, many=True)
    ring = result.data
    assert result.errors == {} and type(ring) is KeyRing and ring.user_id == uid
    signing, derivation = ring[KeyType.AUTH], ring[KeyType.DERIVATION]
    assert list(signing) == [0] and list(derivation) == [0, 1]
    assert signing[0].public.public_numbers() == auth.public.public_numbers() and signing[0].private is None
    assert derivation[1].active is False and ring.get_first_valid(KeyType.DERIVATION).index == 0


def test_make_dict_converts_kind_and_owner(auth, deriv):
    uid = uuid.uuid4()
    rows = [row(auth, 0, "signingKeys", uid), row(deriv, 0, "derivationKeys", uid)]
    made = KeyRingSchema().make_dict(rows, True)
    assert made == [
        {"index": 0, "active": True, "pubKey": public_pem(auth), "keyType": "auth", "userId": str(uid)},
        {"index": 0, "active": True, "pubKey": public_pem(deriv), "keyType": "signing", "userId": str(uid)},
    ]
    assert [list(r) for r in made] == [["index", "active", "pubKey", "keyType", "userId"]] * 2


def test_make_key_ring_directly(auth):
    uid = uuid.uuid4()
    ring = KeyRingSchema().make_key_ring([{**pub_record(auth, 0), "userId": str(uid)}], False)
    assert ring.user_id == uid and list(ring[KeyType.AUTH]) == [0]
    with pytest.raises(IndexError):
        KeyRingSchema().make_key_ring([], True)


def test_rows_the_fields_refuse_make_no_ring(auth):
    bad = types.SimpleNamespace(index="first", active=True, pub_key=public_pem(auth), key_type="signingKeys",
                                user_id=uuid.uuid4())
    result = KeyRingSchema().load([bad], many=True)
    assert "index" in result.errors[0] and not isinstance(result.data, KeyRing)
