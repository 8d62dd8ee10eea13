"""KivMesh channels: registration, joining and leaving a publisher's channel, publishing, and the
failures each raises."""

import pytest

import _kiv
from _kiv import ChannelAuthError, ChannelError, Identity, KivMesh, TokenError
from mesh_support import LOOPBACK, PSK, join, poll_until, wait_for

SEED = bytes(range(32))
MISSING = 0x2A  # a node id with no session anywhere


def publisher_and_subscribers(count=2):
    """A started publisher (its entity from SEED) and `count` started subscribers joined to it
    directly; subscribers read through poll, so they have one shard."""
    p = KivMesh(LOOPBACK, PSK, identity_seed=SEED)
    subs = [KivMesh(LOOPBACK, PSK, num_shards=1) for _ in range(count)]
    for s in subs:
        join(p, s)
    for n in (p, *subs):
        n.start()
    assert wait_for(lambda: p.peer_count() == count)
    return p, subs


@pytest.fixture(scope="module")
def trio():
    p, subs = publisher_and_subscribers()
    yield p, subs
    for n in (p, *subs):
        n.shutdown()


def report(attempted, delivered, errors=()):
    return {"attempted": attempted, "delivered": delivered, "errors": list(errors)}


# ---- traffic --------------------------------------------------------------------------------


def test_subscribe_publish_poll_and_unsubscribe(trio):
    p, (s1, s2) = trio
    p.register_channel("news/today", reliable=True, priority=3, max_rate_pps=0)
    assert p.publish("news/today", b"nobody yet") == report(0, 0)
    for s in (s1, s2):
        assert s.subscribe_channel(p.node_id, "news/today") is None
    assert p.publish("news/today", b"hello") == report(2, 2)
    # max_inflight 0 sends one at a time, like 1.
    assert p.publish("news/today", b"\xffbye", reliability="reliable", on_failure="fail_fast",
                     max_inflight=0) == report(2, 2)
    for s in (s1, s2):
        got = poll_until(s, 2)
        assert [e.raw for e in got] == ["hello", ""]  # the second is not UTF-8
        assert {e.shard_id for e in got} == {0}

    assert s1.unsubscribe_channel(p.node_id, "news/today") is None
    assert s1.unsubscribe_channel(p.node_id, "news/today") is None  # not a member: still accepted
    assert p.publish("news/today", b"just s2", on_failure="collect") == report(1, 1)
    assert [e.raw for e in poll_until(s2, 1)] == ["just s2"]


def test_exported_channel_reaches_nobody(trio):
    p, (s1, _) = trio
    p.register_channel("exported/ch", visibility="exported")
    # The publisher's visibility check refuses the join as well.
    with pytest.raises(ChannelAuthError):
        s1.subscribe_channel(p.node_id, "exported/ch")
    assert p.publish("exported/ch", b"x") == report(0, 0)


def test_refusals_from_the_publisher(trio):
    p, (s1, s2) = trio
    with pytest.raises(ChannelError) as info:
        s1.subscribe_channel(p.node_id, "never/registered")
    assert type(info.value) is ChannelError and str(info.value) == "channel: unknown channel"

    p.register_channel("secure/ch", require_token=True)
    with pytest.raises(ChannelAuthError, match="^channel: unauthorized$"):
        s1.subscribe_channel(p.node_id, "secure/ch")
    # The publisher judges a token by the subscriber's entity, which it learns from the subscriber's
    # signed capability announcement.
    s1.announce_capabilities({"tags": ["subscriber"]})
    assert wait_for(lambda: s1.node_id in p.find_nodes({"require_tags": ["subscriber"]}))
    token = Identity.from_seed(SEED).issue_token(s1.entity_id, ["subscribe"], "secure/ch", 3600)
    assert s1.subscribe_channel(p.node_id, "secure/ch", token) is None
    # The publisher has no publish token of its own for the channel.
    with pytest.raises(ChannelError) as info:
        p.publish("secure/ch", b"x")
    assert str(info.value) == "channel: connection error: channel: publish denied by channel ACL"

    # A filter the subscriber's (empty) capabilities do not meet.
    p.register_channel("gpu/ch", subscribe_caps={"require_gpu": True})
    with pytest.raises(ChannelAuthError):
        s2.subscribe_channel(p.node_id, "gpu/ch")

    # A registration that fails on a late argument stores nothing.
    for bad in ({"priority": 256}, {"subscribe_caps": {"require_tags": "gpu"}}):
        with pytest.raises((OverflowError, TypeError)):
            p.register_channel("half/done", **bad)
    with pytest.raises(ChannelError, match="^channel: unknown channel$"):
        s2.subscribe_channel(p.node_id, "half/done")

    # Registering again replaces the first settings.
    p.register_channel("again", require_token=True)
    p.register_channel("again")
    assert s2.subscribe_channel(p.node_id, "again") is None


def test_every_recipient_failing():
    p, subs = publisher_and_subscribers()
    try:
        p.register_channel("full")
        ids = sorted(s.node_id for s in subs)
        for s in subs:
            s.subscribe_channel(p.node_id, "full")
            s.shutdown()  # stops reading: no window grant comes back
        # Each publish takes send credit from the subscribers' channel streams until none is left.
        r = None
        for _ in range(40):
            r = p.publish("full", b"x" * 8000, on_failure="collect")
            if r["delivered"] == 0:
                break
        assert r["attempted"] == 2 and r["delivered"] == 0
        assert sorted(e["node_id"] for e in r["errors"]) == ids
        assert all(isinstance(e["message"], str) and e["message"] for e in r["errors"])

        with pytest.raises(ChannelError) as info:
            p.publish("full", b"x" * 8000)
        assert str(info.value).startswith("channel: connection error: all 2 peers failed (first: 0x")
        r = p.publish("full", b"x" * 8000, on_failure="fail_fast")
        assert (r["attempted"], r["delivered"], len(r["errors"])) == (2, 0, 1)
    finally:
        p.shutdown()


def test_a_silent_subscriber_is_reported_failed():
    """A subscriber that falls silent (shut down) is declared failed after three session time-outs;
    a publish then sends it nothing and names it in the report, after the live ones."""
    quick = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
    p = KivMesh(LOOPBACK, PSK, **quick)
    live, silent = (KivMesh(LOOPBACK, PSK, num_shards=1, **quick) for _ in range(2))
    try:
        for s in (live, silent):
            join(p, s)
        for n in (p, live, silent):
            n.start()
        p.register_channel("news")
        for s in (live, silent):
            s.subscribe_channel(p.node_id, "news")
        failed = {"node_id": silent.node_id,
                  "message": "connection error: publish: peer %#x is declared failed" % silent.node_id}
        silent.shutdown()
        # Every publish reaches the live subscriber, whose host keeps reading meanwhile: its window
        # holds some 770 of these, fewer than a slow failure detection can take.
        published, got = 0, []

        def silent_is_reported():
            nonlocal published
            got.extend(live.poll(1000))
            published += 1
            return p.publish("news", b"x", on_failure="collect") == report(2, 1, [failed])

        assert wait_for(silent_is_reported, 30)
        for policy in ("best_effort", "fail_fast"):
            assert p.publish("news", b"x", on_failure=policy) == report(2, 1, [failed])
        published += 2
        got.extend(poll_until(live, published - len(got)))
        assert [e.raw for e in got] == ["x"] * published
    finally:
        for n in (p, live, silent):
            n.shutdown()


def test_repeated_refusals_are_rate_limited():
    p, (s,) = publisher_and_subscribers(1)
    try:
        p.register_channel("closed", require_token=True)
        refused = []
        for _ in range(40):
            try:
                s.subscribe_channel(p.node_id, "closed")
            except ChannelError as e:
                refused.append(str(e))
                if str(e) == "channel: rate limited":
                    break
        assert refused[0] == "channel: unauthorized" and refused[-1] == "channel: rate limited"
        assert len(refused) > 1
    finally:
        p.shutdown()
        s.shutdown()


# ---- checks before the node -----------------------------------------------------------------


def test_signatures():
    sig = {name: getattr(KivMesh, name).__text_signature__ for name in (
        "register_channel", "subscribe_channel", "unsubscribe_channel", "publish")}
    assert sig == {
        "register_channel": "($self, name, *, visibility=None, reliable=None, require_token=None, priority=None, "
                            "max_rate_pps=None, publish_caps=None, subscribe_caps=None)",
        "subscribe_channel": "($self, publisher_node_id, channel, token=None)",
        "unsubscribe_channel": "($self, publisher_node_id, channel)",
        "publish": "($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)",
    }
    assert "num_shards=1" in KivMesh.subscribe_channel.__doc__


VIS = " (expected subnet-local | parent-visible | exported | global)"


def test_errors():
    m = KivMesh(LOOPBACK, PSK)
    short_token = b"t" * 158
    cases = [
        (lambda: m.register_channel("a", visibility="Global"), ChannelError,
         'channel: invalid visibility "Global"' + VIS),
        (lambda: m.register_channel("a", visibility='x"\n'), ChannelError,
         'channel: invalid visibility "x\\"\\n"' + VIS),
        (lambda: m.register_channel(""), ChannelError, "channel: invalid name: channel name is empty"),
        (lambda: m.register_channel("a//b"), ChannelError,
         "channel: invalid name: invalid channel name format: must not contain '//'"),
        (lambda: m.register_channel("a", priority=256), OverflowError, None),
        (lambda: m.register_channel("a", max_rate_pps=-1), OverflowError, None),
        (lambda: m.register_channel("a", reliable=1), TypeError, "argument 'reliable': "),
        (lambda: m.register_channel("", publish_caps=[]), TypeError, "argument 'publish_caps': "),
        (lambda: m.register_channel("a", subscribe_caps="gpu"), TypeError, "argument 'subscribe_caps': "),
        (lambda: m.register_channel("a", "global"), TypeError, None),  # keyword-only
        (lambda: m.subscribe_channel(MISSING, "a", short_token), TokenError, "token: invalid_format"),
        (lambda: m.subscribe_channel(MISSING, "/a", short_token), ChannelError,
         "channel: invalid name: invalid channel name format: must not start or end with '/'"),
        (lambda: m.subscribe_channel(MISSING, "a", "token"), TypeError, "argument 'token': "),
        (lambda: m.subscribe_channel(MISSING, "a"), ChannelError,
         "channel: connection error: no session to publisher 0x2a"),
        (lambda: m.unsubscribe_channel(MISSING, "a"), ChannelError,
         "channel: connection error: no session to publisher 0x2a"),
        (lambda: m.unsubscribe_channel(MISSING, "a b"), ChannelError,
         "channel: invalid name: invalid character ' ' in channel name"),
        (lambda: m.publish("a", b"x", reliability="RELIABLE"), ChannelError, 'channel: invalid reliability "RELIABLE"'),
        (lambda: m.publish("a", b"x", on_failure="never"), ChannelError, 'channel: invalid on_failure "never"'),
        (lambda: m.publish("a", "x"), TypeError, "argument 'payload': "),
        (lambda: m.publish("a", b"x", max_inflight=2**32), OverflowError, None),
        (lambda: m.publish("..", b"x"), ChannelError, "channel: invalid name: invalid channel name format: "
                                                      "segment \"..\" is reserved"),
        (lambda: m.publish("a", b"x" * 9000), ChannelError, "channel: connection error: publish: payload too large"),
    ]
    try:
        for call, exc, text in cases:
            with pytest.raises(exc) as info:
                call()
            if text is not None:
                assert str(info.value).startswith(text), (str(info.value), text)
        assert m.publish("unregistered", b"x") == report(0, 0)
    finally:
        m.shutdown()


def test_after_shutdown():
    m = KivMesh(LOOPBACK, PSK)
    m.shutdown()
    assert m.register_channel("still/works", visibility="global") is None
    for call in (lambda: m.subscribe_channel(1, "a"), lambda: m.unsubscribe_channel(1, "a"),
                 lambda: m.publish("a", b"x")):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()
    # Conversion still comes first.
    with pytest.raises(TypeError):
        m.publish("a", "x")
    assert issubclass(ChannelAuthError, ChannelError) and _kiv.ChannelError is ChannelError
