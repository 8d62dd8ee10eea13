"""Every entry of the module under input a careless or hostile host could give: wrong types, None,
empty, texts past 16 MiB, integers past 64 bits, text without a UTF-8 form, nesting far past the
reader's limit. Each raises its documented exception or works; none crashes or hangs."""

import pytest

import _kiv

BIG = "a" * (17 << 20)
DEEP = "[" * 100_000


@pytest.fixture(scope="module")
def bus():
    b = _kiv.Kiv(num_shards=2)
    yield b
    b.shutdown()


@pytest.mark.parametrize("kwargs, exc", [
    ({"num_shards": "2"}, TypeError),
    ({"num_shards": 2.0}, TypeError),
    ({"num_shards": -1}, OverflowError),
    ({"num_shards": 2 ** 70}, OverflowError),
    ({"num_shards": 0}, ValueError),
    ({"ring_buffer_capacity": 2 ** 70}, OverflowError),
    ({"backpressure_mode": 5}, TypeError),
    ({"backpressure_mode": "nope"}, ValueError),
    ({"backpressure_mode": BIG}, ValueError),
    ({"redis_url": "redis://\ud800"}, UnicodeEncodeError),
    ({"redis_url": b"redis://x"}, TypeError),
    ({"nope": 1}, TypeError),
])
def test_constructor_refusals(kwargs, exc):
    with pytest.raises(exc):
        _kiv.Kiv(**kwargs)


@pytest.mark.parametrize("method, args, outcome", [
    ("ingest_raw", (None,), TypeError),
    ("ingest_raw", (b"{}",), TypeError),
    ("ingest_raw", ("\ud800",), UnicodeEncodeError),
    ("ingest_raw", ("",), "ok"),
    ("ingest_raw", (BIG,), "ok"),
    ("ingest_raw", (DEEP,), "ok"),  # raw text is not read as JSON
    ("ingest_raw", ("a\0b",), "ok"),
    ("ingest", (None,), TypeError),
    ("ingest", ("{}",), TypeError),
    ("ingest", ({1, 2},), TypeError),
    ("ingest", ({"k": BIG},), "ok"),
    ("ingest_raw_batch", (None,), TypeError),
    ("ingest_raw_batch", ("ab",), TypeError),
    ("ingest_raw_batch", (iter(["a"]),), TypeError),
    ("ingest_raw_batch", ([b"a"],), TypeError),
    ("ingest_raw_batch", (["a", "\udfff"],), UnicodeEncodeError),
    ("ingest_raw_batch", ([],), "ok"),
    ("ingest_raw_batch", ([BIG, DEEP],), "ok"),
    ("poll", (None,), TypeError),
    ("poll", ("1",), TypeError),
    ("poll", (1.5,), TypeError),
    ("poll", (-1,), OverflowError),
    ("poll", (2 ** 70,), OverflowError),
    ("poll", (0,), "ok"),
    ("poll", (10, 5), TypeError),
    ("poll", (10, "\ud800"), UnicodeEncodeError),
    ("poll", (10, "A" * (17 << 20)), RuntimeError),
    ("poll", (10, DEEP), RuntimeError),
    ("poll", (10, None, {"path": "a"}), TypeError),
    ("poll", (10, None, DEEP), ValueError),
    ("poll", (10, None, '{"path":"' + BIG + '","value":1}'), "ok"),
    ("poll", (10, None, None, 1), TypeError),
    ("poll", (10, None, None, BIG), ValueError),
])
def test_entries_under_bad_input(bus, method, args, outcome):
    call = getattr(bus, method)
    if outcome == "ok":
        call(*args)
    else:
        with pytest.raises(outcome):
            call(*args)


@pytest.mark.parametrize("arg, outcome", [
    (None, TypeError),
    (b"id", TypeError),
    (5, TypeError),
    ("\ud800", UnicodeEncodeError),
    ("", False),
    (BIG, False),
])
def test_dedup_under_bad_input(arg, outcome):
    d = _kiv.RedisStreamDedup(4)
    if isinstance(outcome, bool):
        assert d.is_duplicate(arg) is outcome
        assert d.is_duplicate(arg) is True
    else:
        with pytest.raises(outcome):
            d.is_duplicate(arg)
        assert d.is_empty


def test_deep_dict_is_refused_by_the_serializer_not_the_process(bus):
    deep = {}
    node = deep
    for _ in range(100_000):
        node["a"] = {}
        node = node["a"]
    with pytest.raises(RecursionError):
        bus.ingest(deep)
