"""KivMesh: construction and its checks, lifecycle, joining peers, raw traffic and routes."""

import gc
import os
import threading
import time

import pytest

import _kiv
from _kiv import KivMesh
from mesh_support import LOOPBACK, PSK, Mutator, addr_of, join, poll_until, wait_for


@pytest.fixture
def pair():
    a = KivMesh(LOOPBACK, PSK)
    b = KivMesh(LOOPBACK, PSK)
    yield a, b
    a.shutdown()
    b.shutdown()


# ---- construction ---------------------------------------------------------------------------


def test_defaults_repr_and_identity_getters():
    with KivMesh(LOOPBACK, PSK.upper()) as m:
        r = repr(m)
        assert r.startswith("KivMesh(addr=127.0.0.1:") and r.endswith(", peers=0, nodes=0)")
        assert int(addr_of(m).rsplit(":", 1)[1]) > 0
        assert m.peer_count() == 0 and m.discovered_nodes() == 0
        assert isinstance(m.node_id, int)
        assert len(m.entity_id) == 32
        assert len(m.public_key) == 64 and m.public_key == m.public_key.lower()
        assert m.poll(10) == []


def test_ipv6_bind_address_is_shown_in_brackets():
    try:
        m = KivMesh("[::1]:0", PSK)
    except RuntimeError as e:
        pytest.skip(f"no IPv6 loopback: {e}")
    assert repr(m).startswith("KivMesh(addr=[::1]:")
    m.shutdown()


def test_same_seed_gives_same_entity_but_fresh_noise_key():
    seed = bytes(range(32))
    a = KivMesh(LOOPBACK, PSK, identity_seed=seed)
    b = KivMesh(LOOPBACK, PSK, identity_seed=seed)
    try:
        assert a.entity_id == b.entity_id == _kiv.Identity.from_seed(seed).entity_id
        assert a.node_id == b.node_id
        assert a.public_key != b.public_key
    finally:
        a.shutdown()
        b.shutdown()


def test_accepted_optional_values():
    m = KivMesh(
        LOOPBACK, PSK, heartbeat_interval_ms=0, session_timeout_ms=0, num_shards=0,
        capability_gc_interval_ms=2**64 - 1, require_signed_capabilities=False,
        subnet=[1, 2, 3, 4], subnet_policy={"rules": [
            {"tag_prefix": "region:", "level": 0, "values": {"eu": 1, "us": 2}},
            {"tag_prefix": "zone:", "level": 3, "values": None, "ignored": 1},
        ], "other": 5},
        reflex_override="1.2.3.4:5", try_port_mapping=True)
    m.shutdown()
    for policy in ({}, {"rules": None}, {"rules": []}):
        KivMesh(LOOPBACK, PSK, subnet=(0,), subnet_policy=policy).shutdown()


def test_largest_intervals_saturate_and_the_node_still_runs():
    m = KivMesh(LOOPBACK, PSK, heartbeat_interval_ms=2**64 - 1, session_timeout_ms=2**64 - 1,
                capability_gc_interval_ms=2**64 - 1)
    m.start()
    assert m.poll(2**64 - 1) == []
    m.shutdown()


def test_signatures_and_docstrings():
    assert KivMesh.__text_signature__ == (
        "(bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
        "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
        "subnet_policy=None, reflex_override=None, try_port_mapping=None)")
    assert KivMesh.__doc__.startswith(
        "A multi-peer mesh node for Python.\n\nManages encrypted connections to multiple peers over a single\n"
        "UDP socket with automatic failure detection and rerouting.")
    assert KivMesh.connect.__text_signature__ == "($self, peer_addr, peer_public_key, peer_node_id)"
    assert KivMesh.__exit__.__text_signature__ == "($self, _exc_type, _exc_val, _exc_tb)"
    assert KivMesh.node_id.__doc__ == "Get this node's ID."
    assert KivMesh.poll.__doc__ == "Poll for received events."


SEED31 = bytes(31)

CONSTRUCTOR_ERRORS = [
    # (kwargs, exception, exact text or None)
    (dict(bind_addr="localhost:9000"), ValueError, "invalid address: invalid socket address syntax"),
    (dict(bind_addr="localhost:9000", psk="zz"), ValueError, "invalid address: invalid socket address syntax"),
    (dict(psk="ab" * 31), ValueError, "PSK must be 32 bytes (64 hex chars)"),
    (dict(psk="a" * 63), ValueError, "invalid PSK hex: Odd number of digits"),
    (dict(psk="ab" * 10 + "xb" + "ab" * 21), ValueError, "invalid PSK hex: Invalid character 'x' at position 20"),
    (dict(subnet=[]), _kiv.IdentityError, "identity: subnet: levels must have at least one entry"),
    (dict(subnet=[1] * 5), _kiv.IdentityError, "identity: subnet: levels must have at most 4 entries, got 5"),
    (dict(subnet=[1, 256]), _kiv.IdentityError, "identity: subnet: level 1 value 256 exceeds u8 range"),
    (dict(subnet_policy={"rules": ()}), TypeError, "subnet: 'rules' must be a list"),
    (dict(subnet_policy={"rules": [1]}), TypeError, "subnet: each rule must be a dict"),
    (dict(subnet_policy={"rules": [{"level": 0}]}), _kiv.IdentityError,
     "identity: subnet: rule missing 'tag_prefix'"),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:"}]}), _kiv.IdentityError,
     "identity: subnet: rule missing 'level'"),
    (dict(subnet_policy={"rules": [{"tag_prefix": None, "level": 0}]}), TypeError, None),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": None}]}), TypeError, None),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 4}]}), _kiv.IdentityError,
     "identity: subnet: rule level must be 0..=3, got 4"),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 300}]}), _kiv.IdentityError,
     "identity: subnet: rule level value 300 exceeds u8 range"),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 2**32}]}), OverflowError, None),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 0, "values": [1]}]}), TypeError,
     "subnet: rule 'values' must be a dict"),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 0, "values": {"eu": 0}}]}), _kiv.IdentityError,
     'identity: subnet: rule value for "eu" must be in 1..=255 (0 is reserved)'),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 0, "values": {"eu": 256}}]}), _kiv.IdentityError,
     "identity: subnet: rule value for eu value 256 exceeds u8 range"),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 0, "values": {1: 1}}]}), TypeError, None),
    (dict(identity_seed=SEED31), ValueError, "identity_seed must be 32 bytes, got 31"),
]


@pytest.mark.parametrize("kwargs,exc,text", CONSTRUCTOR_ERRORS)
def test_constructor_errors(kwargs, exc, text):
    args = dict(bind_addr=LOOPBACK, psk=PSK)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        KivMesh(**args)
    if text is not None:
        assert str(info.value) == text


ARGUMENT_TYPES = [
    # (kwargs, exception, argument named in the text)
    (dict(bind_addr=1), TypeError, "bind_addr"),
    (dict(psk=b"ab"), TypeError, "psk"),
    (dict(heartbeat_interval_ms="5"), TypeError, "heartbeat_interval_ms"),
    (dict(session_timeout_ms=-1), OverflowError, None),
    (dict(num_shards=65536), OverflowError, None),
    (dict(identity_seed=bytearray(32)), TypeError, "identity_seed"),
    (dict(capability_gc_interval_ms=2**64), OverflowError, None),
    (dict(require_signed_capabilities=1), TypeError, "require_signed_capabilities"),
    (dict(subnet="abc"), TypeError, "subnet"),
    (dict(subnet=5), TypeError, "subnet"),
    (dict(subnet=[1, "x"]), TypeError, "subnet"),
    (dict(subnet_policy=[]), TypeError, "subnet_policy"),
    (dict(reflex_override=1), TypeError, "reflex_override"),
    (dict(try_port_mapping=1), TypeError, "try_port_mapping"),
]


@pytest.mark.parametrize("kwargs,exc,name", ARGUMENT_TYPES)
def test_argument_types(kwargs, exc, name):
    args = dict(bind_addr=LOOPBACK, psk=PSK)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        KivMesh(**args)
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")


def test_str_subnet_text():
    with pytest.raises(TypeError, match="^argument 'subnet': Can't extract `str` to `Vec`$"):
        KivMesh(LOOPBACK, PSK, subnet="ab")


def test_bind_failure_raises_and_keeps_nothing():
    # An address no interface of this machine holds cannot be bound.
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^MeshNode: connection error: bind failed: "):
            KivMesh("192.0.2.1:0", PSK)


def test_conversion_that_mutates_its_container_is_safe():
    levels = [1, 2]
    levels.append(Mutator(levels, 3))
    levels.append(4)
    KivMesh(LOOPBACK, PSK, subnet=levels).shutdown()

    values = {"a": 1}
    values["b"] = Mutator(values, 2)
    values["c"] = 3
    rule = {"tag_prefix": "r:", "values": values}
    rule["level"] = Mutator(rule, 1)
    rules = [rule, {"tag_prefix": "s:", "level": Mutator(None, 2)}]
    rules[1]["level"].container = rules
    KivMesh(LOOPBACK, PSK, subnet_policy={"rules": rules}).shutdown()


# ---- lifecycle ------------------------------------------------------------------------------


def test_shutdown_is_idempotent_and_start_twice_is_harmless():
    m = KivMesh(LOOPBACK, PSK)
    m.start()
    m.start()
    m.shutdown()
    m.shutdown()
    assert repr(m) == "KivMesh(shutdown)"


def _sockets_and_threads():
    sockets = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            sockets += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
        except OSError:  # the directory's own descriptor, closed by now
            pass
    return sockets, len(os.listdir("/proc/self/task"))


def test_started_nodes_released_without_shutdown_leave_nothing_behind():
    gc.collect()
    before = _sockets_and_threads()
    for i in range(50):
        m = KivMesh(LOOPBACK, PSK)
        if i % 5 != 4:  # a few never started
            m.start()
        del m
    gc.collect()
    # Other tests' objects may still be collected meanwhile, so the counts may also drop.
    assert wait_for(lambda: all(a <= b for a, b in zip(_sockets_and_threads(), before)), 10)


AFTER_SHUTDOWN = [
    lambda m: m.start(),
    lambda m: m.node_id,
    lambda m: m.entity_id,
    lambda m: m.public_key,
    lambda m: m.peer_count(),
    lambda m: m.discovered_nodes(),
    lambda m: m.connect("127.0.0.1:1", "00" * 32, 1),
    lambda m: m.accept(1),
    lambda m: m.push_to("127.0.0.1:1", "{}"),
    lambda m: m.add_route(1, "127.0.0.1:1"),
    lambda m: m.poll(1),
]


def test_every_node_method_after_shutdown():
    m = KivMesh(LOOPBACK, PSK)
    m.shutdown()
    for call in AFTER_SHUTDOWN:
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call(m)
    assert m.__enter__() is m
    assert m.__exit__(None, None, None) is False


def test_with_block_shuts_down_and_propagates():
    with pytest.raises(KeyError):
        with KivMesh(LOOPBACK, PSK) as m:
            assert isinstance(m, KivMesh)
            raise KeyError("x")
    assert repr(m) == "KivMesh(shutdown)"
    with pytest.raises(TypeError):
        m.__exit__(None, None)


def test_shutdown_while_connect_waits_is_refused():
    m = KivMesh(LOOPBACK, PSK)
    silent = KivMesh(LOOPBACK, PSK)  # never answers: connect waits for its time-outs
    entered = threading.Event()
    done = {}

    def run_connect():
        entered.set()
        try:
            m.connect(addr_of(silent), silent.public_key, silent.node_id)
        except RuntimeError as e:
            done["error"] = str(e)

    t = threading.Thread(target=run_connect)
    t.start()
    entered.wait()
    refused = None
    deadline = time.monotonic() + 10
    while refused is None and time.monotonic() < deadline:
        try:
            m.shutdown()
            break  # connect had not taken the object yet, or already ended
        except RuntimeError as e:
            refused = str(e)
    t.join(timeout=120)
    assert not t.is_alive()
    if refused is not None:
        assert refused == "Already borrowed"
        assert done["error"].startswith("connect: ")
        m.shutdown()
    silent.shutdown()


# ---- peers and raw traffic ------------------------------------------------------------------


def test_join_push_and_poll(pair):
    a, b = pair
    accepted = join(a, b)
    assert accepted == addr_of(b)
    a.start()
    b.start()
    assert wait_for(lambda: a.peer_count() == 1 and b.peer_count() == 1)

    b.push_to(addr_of(a), '{"n": 1}')
    [ev] = poll_until(a, 1)
    assert ev.raw == '{"n": 1}'
    assert ev.shard_id == 0
    assert ev.id.endswith(":0")
    assert a.poll(0) == []

    # Five events polled with limit 3: no poll returns more than 3, and together they return
    # the five oldest-first.
    for i in range(5):
        b.push_to(addr_of(a), f"not json {i}")
    batches = []
    deadline = time.monotonic() + 20
    while sum(map(len, batches)) < 5 and time.monotonic() < deadline:
        got = a.poll(3)
        if got:
            batches.append(got)
        else:
            time.sleep(0.01)
    assert all(len(x) <= 3 for x in batches)
    assert [e.raw for x in batches for e in x] == [f"not json {i}" for i in range(5)]
    assert b.poll(10) == []  # the sender's own queue stays empty


def test_accept_after_start_is_refused():
    with KivMesh(LOOPBACK, PSK) as m:
        m.start()
        with pytest.raises(RuntimeError, match=r"^accept: fatal error: Mesh::accept called after start\(\)"):
            m.accept(1)


PEER_ERRORS = [
    (lambda m: m.connect("localhost:1", "zz", 1), ValueError, "invalid address: invalid socket address syntax"),
    (lambda m: m.connect("127.0.0.1:1", "ab" * 31, 1), ValueError, "public key must be 32 bytes"),
    (lambda m: m.connect("127.0.0.1:1", "xy" * 32, 1), ValueError,
     "invalid hex: Invalid character 'x' at position 0"),
    (lambda m: m.connect("127.0.0.1:1", "abc", 1), ValueError, "invalid hex: Odd number of digits"),
    (lambda m: m.connect("127.0.0.1:1", "ab" * 32, -1), OverflowError, None),
    (lambda m: m.connect(1, "ab" * 32, 1), TypeError, "argument 'peer_addr': "),
    (lambda m: m.accept("1"), TypeError, "argument 'peer_node_id': "),
    (lambda m: m.push_to("127.0.0.1:1", "{}"), RuntimeError, "send: connection error: unknown peer"),
    (lambda m: m.push_to("nope", "{}"), ValueError, "invalid address: invalid socket address syntax"),
    (lambda m: m.push_to("127.0.0.1:1", b"{}"), TypeError, "argument 'json': "),
    (lambda m: m.add_route(1, "nope"), ValueError, "invalid address: invalid socket address syntax"),
    (lambda m: m.add_route(2**64, "127.0.0.1:1"), OverflowError, None),
    (lambda m: m.poll(-1), OverflowError, None),
    (lambda m: m.poll("1"), TypeError, "argument 'limit': "),
]


def test_peer_method_errors():
    with KivMesh(LOOPBACK, PSK) as m:
        for call, exc, text in PEER_ERRORS:
            with pytest.raises(exc) as info:
                call(m)
            if text is not None:
                assert str(info.value).startswith(text), (str(info.value), text)


def test_add_route_accepts_and_replaces():
    with KivMesh(LOOPBACK, PSK) as m:
        m.add_route(7, "127.0.0.1:4000")
        m.add_route(7, "[::1]:4001")
        assert m.poll(2**64 - 1) == []


def test_three_nodes_in_one_process():
    a, b, c = (KivMesh(LOOPBACK, PSK) for _ in range(3))
    try:
        join(a, b)
        join(a, c)
        for n in (a, b, c):
            n.start()
        assert wait_for(lambda: a.peer_count() == 2)
        b.push_to(addr_of(a), "from b")
        c.push_to(addr_of(a), "from c")
        got = poll_until(a, 2)
        assert sorted(e.raw for e in got) == ["from b", "from c"]
    finally:
        for n in (a, b, c):
            n.shutdown()
