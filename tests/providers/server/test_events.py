"""Event retrieval: filters, paging over the development server, and the replies a faulty server
could send (repeated pages, empty pages, records that do not load)."""
import base64
import importlib
import logging
import re
import types

import pytest

import zelto.providers.server as server_package
from zelto.event import Event
from zelto.providers.server.client import ServerError

events = importlib.import_module("zelto.providers.server.events")
EVENT_LOG = "zelto.providers.server.event"
TYPES = "type can only be one of ['container', 'wallet']"
ACTIONS = "action can only be one of ['accessed', 'added', 'deleted', 'updated']"


def test_module_names_in_load_order():
    names = [n for n in vars(events) if not n.startswith("__")]
    assert names == ["logging", "server", "EventSchema", "logged", "login_required", "log", "get"]
    assert events.server is server_package and events.log.name == EVENT_LOG


def test_nobody_logged_in_is_refused_before_any_check(server):
    for call in (lambda: events.get(type="keysFile"), lambda: events.get(1)):
        with pytest.raises(RuntimeError, match="Must login!"):
            call()


def test_wallet_events_over_several_pages(server, registered):
    server.session.authenticate(server.client, registered)
    for _ in range(7):
        server.client.put("wallet", json={"wallet": base64.b64encode(b"w").decode()})
    got = events.get(type="wallet")
    assert len(got) == 8 and all(isinstance(e, Event) for e in got)
    assert [e.action for e in got] == ["added"] + ["updated"] * 7
    assert [e.id for e in got] == sorted(e.id for e in got) and got[0].type == "wallet"
    assert got[0].client_app_name == "tests"
    later = events.get(type="wallet", starting_event_id=got[4].id, action="updated")
    assert later == got[5:]
    assert events.get(type="container") == []


class Pages:
    """A server client whose "events" replies come from a script; records every query."""

    def __init__(self, *pages):
        self.pages, self.queries = list(pages), []

    def get(self, path, params=None):
        self.queries.append(dict(params))
        body = self.pages.pop(0)
        return types.SimpleNamespace(json=lambda: body, status_code=200)


def record(event_id, **changes):
    base = {"action": "added", "eventId": event_id, "changes": None, "clientAppName": None,
            "containerExpiredAt": None, "containerId": None, "containerModifiedAt": None, "containerType": None,
            "date": "2020-01-02T03:04:05+00:00", "relatedUserId": None, "type": "container"}
    base.update(changes)
    return base


@pytest.fixture
def scripted(monkeypatch):
    monkeypatch.setattr(server_package.session, "user", object())

    def install(*pages):
        client = Pages(*pages)
        monkeypatch.setattr(server_package, "client", client)
        return client

    return install


def test_query_parameters(scripted):
    client = scripted({"events": [record(1)], "hasMore": False})
    got = events.get(type="wallet", container_id=None, container_type="doc", action=None, other=5)
    assert client.queries == [{"type": "keysFile", "start": 0, "containerId": None, "containerType": "doc"}]
    assert got == [Event(**{"action": "added", "id": 1, "changes": None, "client_app_name": None,
                            "container_expired_at": None, "container_id": None, "container_modified_at": None,
                            "container_type": None, "date": got[0].date, "related_user_id": None,
                            "type": "container"})]


def test_next_page_starts_at_the_last_id_and_keeps_duplicates(scripted):
    client = scripted({"events": [record(40), record(41)], "hasMore": True},
                      {"events": [record(41), record(42)], "hasMore": False})
    got = events.get(type="container", starting_event_id=39)
    assert [q["start"] for q in client.queries] == [39, 41]
    assert [e.id for e in got] == [40, 41, 41, 42]


@pytest.mark.parametrize("start, last_ids, fetched", [
    (5, [5, 5, 5], 1),                       # the same page again
    (0, [1, "x", 1, "x", 1, "x"], 3),        # two ids in turn: the third page ends as the first did
    (0, [1, [2], "x", [2], 1], 4),           # an id seen two pages before
], ids=["same-page", "alternating", "earlier-page"])
def test_a_page_ending_where_an_earlier_one_ended_stops_the_paging(scripted, caplog, start, last_ids, fetched):
    client = scripted(*({"events": [record(i)], "hasMore": True} for i in last_ids))
    with caplog.at_level(logging.WARNING, EVENT_LOG):
        got = events.get(type="container", starting_event_id=start)
    assert len(client.queries) == fetched and len(got) == fetched
    assert [q["start"] for q in client.queries] == [start] + last_ids[:fetched - 1]
    stops = [r.getMessage() for r in caplog.records if "paging stopped" in r.getMessage()]
    assert stops == ["The server repeated a page of events after event %s; paging stopped." % (
        [start] + last_ids)[fetched - 1]]


def test_empty_page_with_more_to_come_is_the_servers_fault(scripted, caplog):
    scripted({"events": [record(1)], "hasMore": True}, {"events": [], "hasMore": True})
    message = 'GET events answered "hasMore" with no events'
    with caplog.at_level(logging.ERROR, EVENT_LOG), pytest.raises(ServerError, match=message) as raised:
        events.get(type="container")
    assert (raised.value.status_code, raised.value.operation) == (200, "GET events")
    assert [r.getMessage() for r in caplog.records if r.name == EVENT_LOG] == [message]


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, KeyError, "type"),
    ({"type": "keysFile"}, ValueError, TYPES),
    ({"type": "container", "action": ""}, ValueError, ACTIONS),
])
def test_filter_checks_send_nothing(scripted, kwargs, error, message):
    client = scripted()
    with pytest.raises(error, match=re.escape(message)):
        events.get(**kwargs)
    assert client.queries == []


def test_a_record_that_does_not_load_gives_mappings_and_one_warning(scripted, caplog):
    scripted({"events": [record(1), record(None)], "hasMore": False})
    with caplog.at_level(logging.WARNING, EVENT_LOG):
        got = events.get(type="container")
    assert all(isinstance(e, dict) for e in got)
    assert [r.getMessage().startswith("Schema load errors: ") for r in caplog.records] == [True]


def test_an_interrupt_while_the_first_id_is_compared_reaches_the_caller(scripted):
    # Ids that cannot be compared count as beyond; an interruption meanwhile is no such failure.
    class Start:
        def __lt__(self, other):
            raise KeyboardInterrupt

    client = scripted({"events": [record(1)], "hasMore": True}, {"events": [record(1)], "hasMore": False})
    with pytest.raises(KeyboardInterrupt):
        events.get(type="container", starting_event_id=Start())
    assert len(client.queries) == 1
