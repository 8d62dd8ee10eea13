"""RedisStreamDedup: capacity rule, eviction order, clear, argument checks, threads."""

import threading

import pytest

import _kiv


@pytest.mark.parametrize("args, capacity", [
    ((), 4096),
    ((None,), 4096),
    ((0,), 1),
    ((7,), 7),
    ((16_777_217,), 16_777_216),
])
def test_capacity_rule(args, capacity):
    d = _kiv.RedisStreamDedup(*args)
    assert d.capacity == capacity
    assert (d.len, d.is_empty) == (0, True)


def test_fresh_filter_repr():
    assert repr(_kiv.RedisStreamDedup()) == "RedisStreamDedup(len=0, capacity=4096)"


@pytest.mark.parametrize("args, kwargs, exc", [
    ((-1,), {}, OverflowError),
    ((2 ** 64,), {}, OverflowError),
    (("10",), {}, TypeError),
    ((1.5,), {}, TypeError),
    ((), {"size": 3}, TypeError),
])
def test_constructor_errors(args, kwargs, exc):
    with pytest.raises(exc):
        _kiv.RedisStreamDedup(*args, **kwargs)


def test_eviction_is_in_insertion_order_and_hits_do_not_refresh():
    d = _kiv.RedisStreamDedup(capacity=2)
    assert [d.is_duplicate(x) for x in ["a", "b", "a"]] == [False, False, True]
    # c evicts a (the oldest, although a was just seen again) ...
    assert d.is_duplicate("c") is False
    # ... so a is new again and evicts b.
    assert d.is_duplicate(dedup_id="a") is False
    assert [d.is_duplicate(x) for x in ["c", "a", "b"]] == [True, True, False]
    assert repr(d) == "RedisStreamDedup(len=2, capacity=2)"


def test_clear_keeps_capacity():
    d = _kiv.RedisStreamDedup(3)
    for x in ["x", "y", "\u00e9"]:
        d.is_duplicate(x)
    assert (d.len, d.is_empty) == (3, False)
    assert d.clear() is None
    assert (d.len, d.is_empty, d.capacity) == (0, True, 3)
    assert [d.is_duplicate(x) for x in ["x", "y", "\u00e9"]] == [False, False, False]


def test_is_duplicate_argument_checks():
    d = _kiv.RedisStreamDedup()
    with pytest.raises(TypeError) as info:
        d.is_duplicate(b"id")
    assert str(info.value) == "argument 'dedup_id': expected str, got bytes"
    with pytest.raises(UnicodeEncodeError):
        d.is_duplicate("\ud800")
    with pytest.raises(TypeError):
        d.is_duplicate()
    assert d.len == 0
    with pytest.raises(TypeError):
        len(d)  # the size is the attribute `len`, not the length protocol


def test_one_winner_per_new_id_across_threads():
    d = _kiv.RedisStreamDedup(100_000)
    ids = ["id-%d" % i for i in range(2000)]
    firsts = []
    lock = threading.Lock()

    def work():
        mine = sum(1 for x in ids if not d.is_duplicate(x))
        with lock:
            firsts.append(mine)

    workers = [threading.Thread(target=work) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not any(w.is_alive() for w in workers)
    assert sum(firsts) == len(ids)
    assert d.len == len(ids)
