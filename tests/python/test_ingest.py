"""Kiv.ingest_raw, ingest and ingest_raw_batch over the no-op adapter, from one thread and several."""

import threading

import pytest

import _kiv


@pytest.fixture
def bus():
    b = _kiv.Kiv(num_shards=4)
    yield b
    b.shutdown()


def test_ingest_raw_stores_any_text(bus):
    for text in ["", "not json", '{"a": 1}', "\u00e9\u4e2d\U0001F600"]:
        r = bus.ingest_raw(text)
        assert 0 <= r.shard_id < 4
        assert repr(r) == "IngestResult(shard_id=%d, timestamp=%d)" % (r.shard_id, r.timestamp)
    assert bus.stats().events_ingested == 4


def test_same_text_goes_to_the_same_shard(bus):
    shards = {bus.ingest_raw('{"user": 42}').shard_id for _ in range(20)}
    assert len(shards) == 1
    a = bus.ingest_raw('{"user": 42}')
    b = bus.ingest_raw('{"user": 42}')
    assert b.timestamp > a.timestamp


@pytest.mark.parametrize("method, arg, name", [
    ("ingest_raw", b"{}", "json"),
    ("ingest_raw", None, "json"),
    ("ingest", [1, 2], "event"),
    ("ingest", '{"a": 1}', "event"),
    ("ingest_raw_batch", "{}", "events"),
    ("ingest_raw_batch", ["{}", 1], "events"),
    ("ingest_raw_batch", {"a": "b"}, "events"),
    ("ingest_raw_batch", 5, "events"),
])
def test_wrong_argument_types(bus, method, arg, name):
    with pytest.raises(TypeError) as info:
        getattr(bus, method)(arg)
    assert str(info.value).startswith("argument '%s': " % name)
    assert bus.stats().events_ingested == 0


def test_text_without_utf8_form_is_refused(bus):
    with pytest.raises(UnicodeEncodeError):
        bus.ingest_raw("\ud800")
    with pytest.raises(UnicodeEncodeError):
        bus.ingest_raw_batch(["{}", "\udfff"])
    assert bus.stats().events_ingested == 0


def test_ingest_dict_and_its_failures(bus):
    assert isinstance(bus.ingest({"a": 1, "b": [1, 2]}), _kiv.IngestResult)
    with pytest.raises(TypeError, match="not JSON serializable"):
        bus.ingest({"s": {1, 2}})
    assert bus.stats().events_ingested == 1


def test_ingest_uses_json_dumps_text():
    # The dumps text decides the shard: the same dict lands where its dumps text does.
    with _kiv.Kiv(num_shards=8) as bus:
        import json
        event = {"k": "v", "n": 1}
        assert bus.ingest(event).shard_id == bus.ingest_raw(json.dumps(event)).shard_id


def test_batch_counts(bus):
    assert bus.ingest_raw_batch([]) == 0
    assert bus.ingest_raw_batch(["{}"] * 10) == 10
    assert bus.ingest_raw_batch(tuple('{"i": %d}' % i for i in range(5))) == 5
    assert bus.stats().events_ingested == 15


@pytest.mark.parametrize("mode, accepted, dropped", [
    # A ring of 1024 slots holds 1023 events; one batch is pushed under one hold of the
    # shard's lock, so the drain worker cannot make room in between.
    ("drop_newest", 1023, 2000 - 1023),
    ("fail_producer", 1023, 2000 - 1023),
    ("drop_oldest", 2000, 0),  # evictions are not refusals
])
def test_full_ring_by_backpressure_mode(mode, accepted, dropped):
    with _kiv.Kiv(num_shards=1, ring_buffer_capacity=1024, backpressure_mode=mode) as bus:
        assert bus.ingest_raw_batch(['{"i": %d}' % i for i in range(2000)]) == accepted
        stats = bus.stats()
        assert stats.events_ingested == accepted
        assert stats.events_dropped == dropped


def test_ingest_from_several_threads():
    threads, per_thread = 4, 500
    errors = []
    with _kiv.Kiv(num_shards=4) as bus:
        def work(t):
            try:
                for i in range(per_thread):
                    bus.ingest_raw('{"t": %d, "i": %d}' % (t, i))
                    if i % 100 == 0:
                        bus.ingest_raw_batch(['{"b": %d}' % i])
                        bus.poll(10)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(e)

        workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=60)
        assert not any(w.is_alive() for w in workers)
        assert errors == []
        assert bus.stats().events_ingested == threads * (per_thread + per_thread // 100)


def test_shutdown_while_threads_ingest():
    bus = _kiv.Kiv(num_shards=2)
    started = threading.Barrier(4)
    outcomes = []

    def work():
        started.wait(timeout=30)
        for _ in range(1_000_000):
            try:
                bus.ingest_raw("{}")
            except RuntimeError as e:
                outcomes.append(str(e))
                return
        outcomes.append("never stopped")

    workers = [threading.Thread(target=work) for _ in range(3)]
    for w in workers:
        w.start()
    started.wait(timeout=30)
    bus.shutdown()
    for w in workers:
        w.join(timeout=60)
    assert not any(w.is_alive() for w in workers)
    assert outcomes == ["EventBus has been shut down"] * 3
