"""Kiv.poll and the event objects: argument and filter errors on the no-op adapter, and round
trips through a real redis-server (cursor paging, filter, insertion_ts ordering)."""

import json
import time

import pytest

import _kiv
from redis_support import LOAD_PROOF_TIMEOUT_MS


@pytest.fixture
def noop_bus():
    b = _kiv.Kiv(num_shards=2)
    yield b
    b.shutdown()


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((-1,), {}, OverflowError, None),
    ((1.5,), {}, TypeError, "argument 'limit': 'float' object cannot be interpreted as an integer"),
    ((None,), {}, TypeError, None),
    ((10,), {"cursor": 5}, TypeError, "argument 'cursor': expected str, got int"),
    ((10,), {"filter": {"path": "a"}}, TypeError, "argument 'filter': expected str, got dict"),
    ((10,), {"ordering": 1}, TypeError, "argument 'ordering': expected str, got int"),
    ((), {}, TypeError, "Kiv.poll() missing 1 required positional argument: 'limit'"),
    ((10,), {"limit": 3}, TypeError, "Kiv.poll() got multiple values for argument 'limit'"),
    # Filters: the JSON reader's own message, or the no-variant text.
    ((10,), {"filter": "5"}, ValueError, "data did not match any variant of untagged enum Filter"),
    ((10,), {"filter": '{"path": "a"}'}, ValueError, "data did not match any variant of untagged enum Filter"),
    ((10,), {"filter": "5", "ordering": "bad"}, ValueError, "data did not match any variant of untagged enum Filter"),
    # Orderings are exact words.
    ((10,), {"ordering": "INSERTION_TS"}, ValueError, "Invalid ordering: INSERTION_TS. Use 'none' or 'insertion_ts'"),
    ((10,), {"ordering": ""}, ValueError, "Invalid ordering: . Use 'none' or 'insertion_ts'"),
])
def test_poll_argument_errors(noop_bus, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        noop_bus.poll(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("text, where", [
    ("", "EOF while parsing a value at line 1 column 1"),
    ('{"path": "a", "value": 1} {}', "trailing characters at line 1 column 27"),
    ('{"path": "a", "value": 1}\x00junk', "trailing characters at line 1 column 26"),  # a NUL does not end the text
])
def test_filter_syntax_errors_carry_the_readers_position(noop_bus, text, where):
    with pytest.raises(ValueError) as info:
        noop_bus.poll(10, filter=text)
    assert str(info.value) == where


def test_limit_zero_and_cursor_checks(noop_bus):
    r = noop_bus.poll(0, cursor="not base64 at all")
    assert (len(r), r.next_id, r.has_more) == (0, None, False)
    with pytest.raises(RuntimeError) as info:
        noop_bus.poll(10, cursor="")
    assert str(info.value).startswith("invalid cursor: ")
    # Accepted spellings.
    for ordering in (None, "none", "insertion_ts"):
        assert len(noop_bus.poll(10, ordering=ordering)) == 0


def poll_all(bus, expected, **kwargs):
    """Polls from the start until `expected` events are there (bounded wait for batching)."""
    deadline = time.monotonic() + 30
    while True:
        r = bus.poll(100_000, **kwargs)
        if len(r) >= expected or time.monotonic() > deadline:
            return r
        time.sleep(0.02)


@pytest.fixture
def redis_bus(redis_server, prefix):
    b = _kiv.Kiv(num_shards=3, redis_url=redis_server.url, redis_prefix=prefix,
                 redis_command_timeout_ms=LOAD_PROOF_TIMEOUT_MS)
    yield b
    b.shutdown()


def test_round_trip_with_cursor_paging(redis_bus):
    texts = ['{"i": %d}' % i for i in range(50)]
    for t in texts[:25]:
        redis_bus.ingest_raw(t)
    assert redis_bus.ingest_raw_batch(texts[25:]) == 25
    everything = poll_all(redis_bus, 50)
    assert sorted(e.raw for e in everything) == sorted(texts)

    seen, cursor = [], None
    for _ in range(100):
        page = redis_bus.poll(7, cursor=cursor)
        assert len(page) <= 7
        seen.extend(page.events)
        if page.next_id is not None:
            cursor = page.next_id
        if not page.has_more and len(page) == 0:
            break
    assert sorted(e.raw for e in seen) == sorted(texts)
    assert len({(e.shard_id, e.id) for e in seen}) == 50
    # The cursor at the end yields nothing new.
    assert len(redis_bus.poll(100, cursor=cursor)) == 0


def test_filter_and_insertion_ts_ordering(redis_bus):
    for i in range(30):
        redis_bus.ingest({"kind": "a" if i % 3 == 0 else "b", "i": i})
    poll_all(redis_bus, 30)

    only_a = redis_bus.poll(1000, filter='{"path": "kind", "value": "a"}')
    assert sorted(e.parse()["i"] for e in only_a) == list(range(0, 30, 3))
    combined = redis_bus.poll(1000, filter='{"$and": [{"$eq": ["kind", "b"]}, {"$not": {"path": "i", "value": 1}}]}')
    assert len(combined) == 19

    ordered = redis_bus.poll(1000, ordering="insertion_ts").events
    keys = [(e.insertion_ts, e.shard_id) for e in ordered]
    assert len(keys) == 30 and keys == sorted(keys)
    # Within one shard, insertion order is ingest order.
    for shard in {e.shard_id for e in ordered}:
        mine = [e.parse()["i"] for e in ordered if e.shard_id == shard]
        assert mine == sorted(mine)


def test_event_objects(redis_bus):
    redis_bus.ingest_raw('{"x": [1, 2]}')
    redis_bus.ingest_raw("[3]")
    r = poll_all(redis_bus, 2)
    assert len(r) == len(r.events) == 2
    assert r.events is not r.events
    assert [e.raw for e in iter(r)] == [e.raw for e in r] == [e.raw for e in r.events]
    assert r.has_more is False
    assert repr(r) == 'PollResponse(events=[...2], next_id=Some("%s"), has_more=false)' % r.next_id
    e = r.events[0]
    assert repr(e) == "StoredEvent(id='%s', shard_id=%d, insertion_ts=%d)" % (e.id, e.shard_id, e.insertion_ts)
    assert sorted(json.dumps(ev.parse()) for ev in r) == ['[3]', '{"x": [1, 2]}']
    with pytest.raises(AttributeError):
        e.raw = "changed"

    it = iter(r)
    assert iter(it) is it
    assert len(list(it)) == 2
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)

    # Responses hold copies: they outlive the bus.
    fresh = iter(r)
    redis_bus.shutdown()
    assert [ev.raw for ev in fresh] == [ev.raw for ev in r.events]


def test_redis_adapter_is_chosen_over_others(redis_server, prefix):
    with _kiv.Kiv(num_shards=1, redis_url=redis_server.url, redis_prefix=prefix, kiv_bind_addr="nonsense",
                  jetstream_url="nats://x", redis_command_timeout_ms=LOAD_PROOF_TIMEOUT_MS) as bus:
        bus.ingest_raw('{"k": 1}')
        assert [e.raw for e in poll_all(bus, 1)] == ['{"k": 1}']


def test_unreachable_redis_fails_construction():
    with pytest.raises(RuntimeError):
        _kiv.Kiv(num_shards=1, redis_url="redis://127.0.0.1:1", redis_connect_timeout_ms=200)
