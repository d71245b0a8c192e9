"""Event records and EventSchema: the server's event JSON read with marshmallow 2's own rules."""
import datetime
import uuid

import pytest

from zelto.event import Event, EventSchema

CONTAINER = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"
RELATED = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"

ATTRIBUTES = ("action", "id", "changes", "client_app_name", "container_expired_at", "container_id",
              "container_modified_at", "container_type", "date", "related_user_id", "type")
NULLABLE = ["changes", "clientAppName", "containerExpiredAt", "containerId", "containerModifiedAt",
            "containerType", "relatedUserId"]


def record(**changes):
    data = {
        "action": "updated",
        "eventId": 41,
        "changes": {"type": "note"},
        "clientAppName": "app",
        "containerExpiredAt": "2031-02-03T04:05:06+00:00",
        "containerId": CONTAINER,
        "containerModifiedAt": "2030-01-02T03:04:05+00:00",
        "containerType": "note",
        "date": "2030-01-02T03:04:06+00:00",
        "relatedUserId": RELATED,
        "type": "container",
    }
    data.update(changes)
    return {k: v for k, v in data.items() if v is not ...}


def test_a_complete_record_loads_with_marshmallows_conversions():
    loaded = EventSchema().load(record())
    assert loaded.errors == {}
    event = loaded.data
    assert type(event) is Event
    assert (event.action, event.id, event.changes, event.client_app_name, event.container_type, event.type) == (
        "updated", 41, {"type": "note"}, "app", "note", "container")
    assert type(event.container_id) is uuid.UUID and event.container_id == uuid.UUID(CONTAINER)
    assert type(event.related_user_id) is uuid.UUID and event.related_user_id == uuid.UUID(RELATED)
    for stamp in (event.date, event.container_modified_at, event.container_expired_at):
        assert isinstance(stamp, datetime.datetime)
    assert event.date.utcoffset() == datetime.timedelta(0)
    assert event.date.replace(tzinfo=None) == datetime.datetime(2030, 1, 2, 3, 4, 6)


def test_the_seven_nullable_members_load_as_none():
    event = EventSchema().load(record(**dict.fromkeys(NULLABLE))).data
    assert (event.changes, event.client_app_name, event.container_expired_at, event.container_id,
            event.container_modified_at, event.container_type, event.related_user_id) == (None,) * 7


@pytest.mark.parametrize("member, field", [("action", "action"), ("eventId", "eventId"), ("date", "date"),
                                           ("type", "type")])
def test_null_in_a_required_value_is_a_field_error(member, field):
    loaded = EventSchema().load(record(**{member: None}))
    assert list(loaded.errors) == [field]
    assert isinstance(loaded.data, dict)


@pytest.mark.parametrize(
    "bad",
    [{"eventId": "many"}, {"date": "yesterday"}, {"containerId": "not-a-uuid"}, {"changes": [1, 2]},
     {"containerModifiedAt": 5}],
)
def test_one_bad_field_in_a_list_gives_errors_and_plain_mappings_for_every_record(bad):
    loaded = EventSchema(many=True).load([record(), record(**bad), record()])
    assert list(loaded.errors) == [1]
    assert list(loaded.errors[1]) == list(bad)
    assert [type(d) for d in loaded.data] == [dict, dict, dict]
    assert loaded.data[0]["id"] == 41  # keyed by attribute name, the good records included


@pytest.mark.parametrize("missing", ["clientAppName", "eventId", "date", "changes"])
def test_a_missing_member_makes_the_load_raise_type_error(missing):
    with pytest.raises(TypeError):
        EventSchema().load(record(**{missing: ...}))
    with pytest.raises(TypeError):
        EventSchema(many=True).load([record(), record(**{missing: ...})])


def test_a_list_loads_in_order_and_an_empty_list_loads_empty():
    loaded = EventSchema(many=True).load([record(eventId=1), record(eventId=2, type="wallet")])
    assert loaded.errors == {}
    assert [(e.id, e.type) for e in loaded.data] == [(1, "container"), (2, "wallet")]
    empty = EventSchema(many=True).load([])
    assert (empty.data, empty.errors) == ([], {})


def test_member_names_extra_members_and_free_text():
    event = EventSchema().load(record(id=7, clientAppName=..., client_app_name="by attribute", extra=1,
                                      action="renamed", type="folder")).data
    assert event.id == 7  # the attribute's own name wins over "eventId"
    assert event.client_app_name == "by attribute"
    assert (event.action, event.type) == ("renamed", "folder")
    assert not hasattr(event, "extra")


def test_records_compare_order_and_print_by_attribute_order():
    first, second = (EventSchema().load(record()).data for _ in range(2))
    assert first == second and not first != second
    assert first < EventSchema().load(record(action="zzz")).data
    text = repr(first)
    assert text.startswith("Event(action='updated', id=41, changes={'type': 'note'}, client_app_name='app', ")
    assert text.endswith("related_user_id=UUID('%s'), type='container')" % RELATED)
    with pytest.raises(TypeError):
        hash(first)


def test_event_takes_all_eleven_by_position_or_keyword_and_checks_nothing():
    values = list(range(11))
    event = Event(*values)
    assert [getattr(event, name) for name in ("action", "id", "date", "type")] == [0, 1, 8, 10]
    assert Event(**dict(zip(ATTRIBUTES, values))) == event
    event.action = "reassigned"
    assert event.action == "reassigned"
    with pytest.raises(TypeError):
        Event(*values[:10])


def test_make_event_builds_from_a_mapping_and_refuses_anything_else():
    schema = EventSchema()
    fields = dict(zip(ATTRIBUTES, range(11)))
    assert schema.make_event(fields) == Event(*range(11))
    with pytest.raises(TypeError, match=r"^zelto\.event\.Event\(\) argument after \*\* must be a mapping, not NoneType$"):
        schema.make_event(None)


def test_make_event_looks_up_event_at_each_call(monkeypatch):
    import zelto.event

    made = []
    monkeypatch.setattr(zelto.event, "Event", lambda **data: made.append(data) or "replacement")
    assert EventSchema().load(record()).data == "replacement"
    assert made[0]["id"] == 41
