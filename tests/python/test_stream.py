"""KivMesh streams: opening, the payload forms, sending with and without retries, statistics, closing."""

import threading
import time

import pytest

import _kiv
from _kiv import BackpressureError, KivMesh, KivStream, KivStreamStats, NotConnectedError
from mesh_support import LOOPBACK, PSK, join, poll_until, wait_for


def started_pair(sender_options=None, **receiver_options):
    """Joined and started: `a` receives (num_shards=1 unless given), `b` sends."""
    receiver_options.setdefault("num_shards", 1)
    a = KivMesh(LOOPBACK, PSK, **receiver_options)
    b = KivMesh(LOOPBACK, PSK, **(sender_options or {}))
    join(a, b)
    a.start()
    b.start()
    assert wait_for(lambda: a.peer_count() == 1 and b.peer_count() == 1)
    return a, b


@pytest.fixture
def linked():
    a, b = started_pair()
    yield a, b
    a.shutdown()
    b.shutdown()


@pytest.fixture
def counted():
    """As linked, for exact tx_seq counts: the sender's heartbeat loop, which also sends a probe
    (counted in tx_seq) on a stream whose bytes stay unanswered a second or more, as they do while
    a busy machine holds the receiving host up, never runs in the test's time."""
    a, b = started_pair({"heartbeat_interval_ms": 2**64 - 1})
    yield a, b
    a.shutdown()
    b.shutdown()


@pytest.fixture
def unstarted():
    """Joined, never started: the receiver reads nothing, so no window grant ever comes back."""
    a = KivMesh(LOOPBACK, PSK)
    b = KivMesh(LOOPBACK, PSK)
    join(a, b)
    yield a, b
    a.shutdown()
    b.shutdown()


def raws(events):
    return [e.raw for e in events]


# ---- the stream object ----------------------------------------------------------------------


def test_stream_object_values_and_repr(linked):
    a, b = linked
    s = b.open_stream(a.node_id, 16)
    assert (s.peer_node_id, s.stream_id) == (a.node_id, 16)
    assert repr(s) == "KivStream(peer_node_id=%#x, stream_id=0x10)" % a.node_id
    with pytest.raises(AttributeError):
        s.stream_id = 1


def test_signatures():
    sig = {name: getattr(KivMesh, name).__text_signature__ for name in (
        "open_stream", "close_stream", "send_on_stream", "send_with_retry", "send_blocking", "stream_stats")}
    assert sig == {
        "open_stream": "($self, peer_node_id, stream_id, reliability=None, window_bytes=..., fairness_weight=1)",
        "close_stream": "($self, peer_node_id, stream_id)",
        "send_on_stream": "($self, stream, events)",
        "send_with_retry": "($self, stream, events, max_retries=8)",
        "send_blocking": "($self, stream, events)",
        "stream_stats": "($self, peer_node_id, stream_id)",
    }
    assert KivMesh.close_stream.__doc__.endswith("Close a stream. Idempotent.")
    assert KivMesh.send_with_retry.__doc__.startswith(
        "Send events, retrying on `BackpressureError` with 5 ms \u2192 200 ms\nexponential backoff")
    assert KivStream.__doc__ == "Handle to an open stream. Opaque to Python callers."
    assert KivStreamStats.__doc__ == "Snapshot of per-stream stats."


# ---- sending and receiving ------------------------------------------------------------------


class Mutator:
    """An int-like whose conversion empties the containers it names."""

    def __init__(self, value, *containers):
        self.value = value
        self.containers = containers

    def __index__(self):
        for c in self.containers:
            c.clear()
        return self.value


def test_payload_forms_arrive_in_order(linked):
    a, b = linked
    s = b.open_stream(a.node_id, 5)
    ba = bytearray(b"abc")
    outer = [ba]
    outer += [[Mutator(65, outer, ba)], ba]
    cases = [
        ([b"", bytearray(b"x"), [1, 2, 3]], ["", "x", "\x01\x02\x03"]),
        ((b"t", b"u"), ["t", "u"]),
        ([memoryview(b"mv"), range(65, 68)], ["mv", "ABC"]),
        # Not UTF-8: the event is delivered, its text is empty.
        ([b"\xff\xfe", b"ok"], ["", "ok"]),
        # Conversion that empties the list and the bytearray being copied: what was taken stays.
        (outer, ["abc", "A", ""]),
    ]
    for events, want in cases:
        b.send_on_stream(s, events)
        got = poll_until(a, len(want))
        assert raws(got) == want
        seq = got[0].id.split(":")[0]
        assert [e.id for e in got] == ["%s:%d" % (seq, i) for i in range(len(want))]
        assert {e.shard_id for e in got} == {0}
    assert b.send_on_stream(s, []) is None


def test_only_shard_zero_is_polled():
    a, b = started_pair(num_shards=2)
    try:
        # Stream 1 lands in shard 1, stream 2 in shard 0.
        b.send_on_stream(b.open_stream(a.node_id, 1), [b"shard one"])
        assert wait_for(lambda: a.stream_stats(b.node_id, 1) is not None)
        b.send_on_stream(b.open_stream(a.node_id, 2), [b"shard zero"])
        [ev] = poll_until(a, 1)
        assert (ev.raw, ev.shard_id) == ("shard zero", 0)
        assert a.poll(10) == []
    finally:
        a.shutdown()
        b.shutdown()


def test_send_variants_and_reliable_streams(linked):
    a, b = linked
    s = b.open_stream(a.node_id, 3, reliability="reliable", window_bytes=0, fairness_weight=0)
    b.send_with_retry(s, [b"r1"])
    b.send_with_retry(s, [b"r2"], max_retries=0)
    b.send_blocking(s, [b"r3"])
    assert raws(poll_until(a, 3)) == ["r1", "r2", "r3"]
    # An unbounded window never pushes back.
    for _ in range(20):
        b.send_on_stream(s, [b"x" * 1000] * 8)
    assert b.stream_stats(a.node_id, 3).backpressure_events == 0
    assert b.open_stream(a.node_id, 4, reliability=None).stream_id == 4


def test_two_opens_share_one_stream_until_it_is_closed(counted):
    a, b = counted
    peer = a.node_id
    s1 = b.open_stream(peer, 9)
    s2 = b.open_stream(peer, 9)
    assert s1 is not s2 and (s1.peer_node_id, s1.stream_id) == (s2.peer_node_id, s2.stream_id)
    b.send_on_stream(s1, [b"one"])
    b.send_on_stream(s2, [b"two"])
    assert raws(poll_until(a, 2)) == ["one", "two"]
    assert b.stream_stats(peer, 9).tx_seq == 2

    assert b.close_stream(peer, 9) is None
    for s in (s1, s2):
        for send in (b.send_on_stream, b.send_with_retry, b.send_blocking):
            with pytest.raises(NotConnectedError, match="^stream not connected$"):
                send(s, [b"gone"])
        with pytest.raises(NotConnectedError):
            b.send_on_stream(s, [])
    assert b.stream_stats(peer, 9) is None
    for peer_id, stream_id in ((peer, 9), (peer, 12345), (peer + 1, 9)):
        assert b.close_stream(peer_id, stream_id) is None

    s3 = b.open_stream(peer, 9)
    b.send_on_stream(s3, [b"three"])
    assert raws(poll_until(a, 1)) == ["three"]
    with pytest.raises(NotConnectedError):
        b.send_on_stream(s1, [b"old"])

    # A stream object carries no node: another node has no such stream.
    with pytest.raises(NotConnectedError):
        a.send_on_stream(s3, [b"elsewhere"])


def test_stream_stats(counted):
    a, b = counted
    assert b.stream_stats(a.node_id + 1, 1) is None
    assert b.stream_stats(a.node_id, 1) is None
    b.open_stream(a.node_id, 1)
    st = b.stream_stats(a.node_id, 1)
    assert isinstance(st, KivStreamStats)
    assert repr(st).startswith("<_kiv.KivStreamStats object at ")
    assert (st.tx_seq, st.active, st.tx_window, st.tx_credit_remaining, st.backpressure_events) == (
        0, True, 65536, 65536, 0)
    assert type(st.active) is bool
    names = ["tx_seq", "rx_seq", "inbound_pending", "last_activity_ns", "active", "backpressure_events",
             "tx_credit_remaining", "tx_window", "credit_grants_received", "credit_grants_sent", "inbound_dropped"]
    assert [n for n in dir(KivStreamStats) if n in names] == sorted(names)
    for n in names:
        with pytest.raises(AttributeError):
            setattr(st, n, 1)
    # The events wait at the receiver until its host polls them; only then does a window grant go back.
    b.send_on_stream(b.open_stream(a.node_id, 1), [b"x", b"y"])
    assert wait_for(lambda: (a.stream_stats(b.node_id, 1) or st).inbound_pending == 2)
    assert b.stream_stats(a.node_id, 1).credit_grants_received == 0
    assert raws(poll_until(a, 2)) == ["x", "y"]
    assert (a.stream_stats(b.node_id, 1).inbound_pending, a.stream_stats(b.node_id, 1).inbound_dropped) == (0, 0)
    assert wait_for(lambda: b.stream_stats(a.node_id, 1).credit_grants_received >= 1)
    assert b.stream_stats(a.node_id, 1).tx_seq == 1
    # Counted by the receiver once its send returns, which may be after the grant arrived.
    assert wait_for(lambda: a.stream_stats(b.node_id, 1).credit_grants_sent >= 1)
    assert b.open_stream(a.node_id, 2, window_bytes=0) and b.stream_stats(a.node_id, 2).tx_window == 0


# ---- a full window --------------------------------------------------------------------------


def test_full_window_pushes_back_and_retries_pause(unstarted):
    a, b = unstarted
    s = b.open_stream(a.node_id, 1, window_bytes=200)
    b.send_on_stream(s, [b"x" * 100])  # 184 bytes of credit: fits once
    with pytest.raises(BackpressureError, match=r"^stream would block \(queue full\)$"):
        b.send_on_stream(s, [b"x" * 100])
    # One attempt and one 5 ms pause; three attempts and 5 + 10 + 20 ms of pauses.
    for retries, least in ((0, 0.005), (2, 0.035)):
        t0 = time.monotonic()
        with pytest.raises(BackpressureError):
            b.send_with_retry(s, [b"x" * 100], max_retries=retries)
        assert time.monotonic() - t0 >= least
    assert b.stream_stats(a.node_id, 1).backpressure_events == 5


def test_shutdown_while_a_send_waits_is_refused(unstarted):
    a, b = unstarted
    s = b.open_stream(a.node_id, 1, window_bytes=100)
    out = {}

    def run():
        try:
            # About 2.3 s of pauses after the first full window: room for a loaded machine.
            b.send_with_retry(s, [b"x" * 50], max_retries=16)
        except BaseException as e:  # handed to the main thread
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    # Reading the counter while the send pauses shows the send left the interpreter free.
    assert wait_for(lambda: b.stream_stats(a.node_id, 1).backpressure_events >= 1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.shutdown()
    t.join(timeout=60)
    assert not t.is_alive()
    assert isinstance(out.get("error"), BackpressureError)


# ---- argument and state errors --------------------------------------------------------------


def test_errors(linked):
    a, b = linked
    peer = a.node_id
    s = b.open_stream(peer, 1)
    cases = [
        (lambda: b.send_on_stream(s, "abc"), TypeError, "argument 'events': Can't extract `str` to `Vec`"),
        (lambda: b.send_on_stream(s, [b"ok", "abc"]), TypeError, "argument 'events': Can't extract `str` to `Vec`"),
        (lambda: b.send_on_stream(s, 5), TypeError, "argument 'events': "),
        (lambda: b.send_on_stream(s, [5]), TypeError, "argument 'events': "),
        (lambda: b.send_on_stream(s, [[1.5]]), TypeError, "argument 'events': "),
        (lambda: b.send_on_stream(s, [[256]]), OverflowError, None),
        (lambda: b.send_on_stream(s, [[-1]]), OverflowError, None),
        (lambda: b.send_on_stream("s", []), TypeError, "argument 'stream': "),
        (lambda: b.send_blocking(None, []), TypeError, "argument 'stream': "),
        (lambda: b.send_with_retry(s, [], None), TypeError, "argument 'max_retries': "),
        (lambda: b.send_with_retry(s, [], 2**32), OverflowError, None),
        (lambda: b.send_with_retry("s", "abc", None), TypeError, "argument 'stream': "),
        (lambda: b.send_on_stream(s, [b"x" * 8109]), RuntimeError,
         "stream transport error: event too large: 8109 bytes (limit 8108)"),
        (lambda: b.open_stream(peer, 1, window_bytes=None), TypeError, "argument 'window_bytes': "),
        (lambda: b.open_stream(peer, 1, window_bytes=2**32), OverflowError, None),
        (lambda: b.open_stream(peer, 1, fairness_weight=None), TypeError, "argument 'fairness_weight': "),
        (lambda: b.open_stream(peer, 1, fairness_weight=256), OverflowError, None),
        (lambda: b.open_stream(peer, 1, reliability=1), TypeError, "argument 'reliability': "),
        (lambda: b.open_stream(peer, -1), OverflowError, None),
        (lambda: b.open_stream(peer, 1, reliability="Reliable"), ValueError,
         'unknown reliability mode "Reliable"; expected "fire_and_forget" or "reliable"'),
        (lambda: b.open_stream(peer, 1, reliability='q"b\\n\n\r\t\0\x1b\x7f\x85\u00e9'), ValueError,
         'unknown reliability mode "q\\"b\\\\n\\n\\r\\t\\u{0}\\u{1b}\\u{7f}\\u{85}\u00e9"; expected'),
        (lambda: b.open_stream(42, 1), RuntimeError,
         "open_stream: connection error: open_stream: no session for peer 0x2a"),
        (lambda: b.stream_stats("1", 1), TypeError, "argument 'peer_node_id': "),
        (lambda: b.close_stream(1), TypeError, None),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value).startswith(text), (str(info.value), text)
    # Nothing of the refused calls reached the stream.
    assert b.stream_stats(peer, 1).tx_seq == 0


def test_every_stream_method_after_shutdown(linked):
    a, b = linked
    s = b.open_stream(a.node_id, 1)
    b.shutdown()
    calls = [
        lambda: b.open_stream(a.node_id, 1),
        lambda: b.close_stream(a.node_id, 1),
        lambda: b.stream_stats(a.node_id, 1),
        lambda: b.send_on_stream(s, [b"x"]),
        lambda: b.send_with_retry(s, [b"x"]),
        lambda: b.send_blocking(s, [b"x"]),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()
    assert (s.peer_node_id, s.stream_id) == (a.node_id, 1)
    # Argument conversion still comes first.
    with pytest.raises(TypeError):
        b.send_on_stream(s, "abc")
    assert _kiv.KivStream is KivStream
