"""Kiv construction, configuration errors, lifecycle and the context manager (no network)."""

import re

import pytest

import _kiv

PSK = "ab" * 32
KEY = "cd" * 32
BIND = "127.0.0.1:0"
PEER = "127.0.0.1:9"


def test_default_bus():
    bus = _kiv.Kiv()
    try:
        assert repr(bus) == "Kiv(active)"
        assert bus.num_shards() >= 1
        stats = bus.stats()
        assert repr(stats) == "Stats(events_ingested=0, events_dropped=0)"
        assert (stats.events_ingested, stats.events_dropped) == (0, 0)
    finally:
        bus.shutdown()


def test_num_shards_and_positional_options():
    bus = _kiv.Kiv(4, 1024, "drop_newest")
    assert bus.num_shards() == 4
    bus.shutdown()


@pytest.mark.parametrize("kwargs, exc, text", [
    # Argument types and widths, JetStream options included although they are never used.
    (dict(num_shards="4"), TypeError, "argument 'num_shards': 'str' object cannot be interpreted as an integer"),
    (dict(num_shards=4.0), TypeError, "argument 'num_shards': 'float' object cannot be interpreted as an integer"),
    (dict(num_shards=65536), OverflowError, None),
    (dict(num_shards=-1), OverflowError, None),
    (dict(ring_buffer_capacity=2 ** 64), OverflowError, None),
    (dict(backpressure_mode=1), TypeError, "argument 'backpressure_mode': expected str, got int"),
    (dict(jetstream_max_messages="1"), TypeError,
     "argument 'jetstream_max_messages': 'str' object cannot be interpreted as an integer"),
    (dict(jetstream_max_bytes=2 ** 63), OverflowError, None),
    (dict(kiv_batched_io=1), TypeError, "argument 'kiv_batched_io': expected bool, got int"),
    (dict(redis_url=b"redis://x"), TypeError, "argument 'redis_url': expected str, got bytes"),
    # Option words and configuration rules.
    (dict(backpressure_mode="DropNewest"), ValueError, "Invalid backpressure mode: DropNewest"),
    (dict(backpressure_mode="sample"), ValueError, "Invalid backpressure mode: sample"),
    (dict(num_shards=0), ValueError, "invalid configuration: num_shards must be > 0"),
    (dict(ring_buffer_capacity=1000), ValueError, "invalid configuration: ring_buffer_capacity must be a power of 2"),
    (dict(ring_buffer_capacity=512), ValueError, "invalid configuration: ring_buffer_capacity must be >= 1024"),
    (dict(redis_url=""), ValueError, "invalid configuration: redis adapter: redis url must be non-empty"),
    (dict(redis_url="redis://127.0.0.1:1", redis_pipeline_size=0), ValueError,
     "invalid configuration: redis adapter: redis pipeline_size must be > 0"),
    (dict(redis_url="redis://127.0.0.1:1", redis_command_timeout_ms=0), ValueError,
     "invalid configuration: redis adapter: redis command_timeout must be > 0"),
    # JetStream is refused unless Redis is chosen.
    (dict(jetstream_url="nats://127.0.0.1:4222"), RuntimeError, "JetStream support is not enabled in this build"),
    # Binding faults.
    (dict(shards=4), TypeError, "Kiv() got an unexpected keyword argument 'shards'"),
])
def test_construction_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        _kiv.Kiv(**kwargs)
    if text is not None:
        assert str(info.value) == text


def test_first_conversion_failure_wins():
    with pytest.raises(TypeError, match="argument 'num_shards'"):
        _kiv.Kiv(num_shards="x", kiv_batched_io="y")
    with pytest.raises(TypeError, match=re.escape("takes from 0 to 30 positional arguments but 31 were given")):
        _kiv.Kiv(*([None] * 31))


def transport(**overrides):
    args = dict(kiv_bind_addr=BIND, kiv_peer_addr=PEER, kiv_psk=PSK, kiv_role="initiator", kiv_peer_public_key=KEY)
    args.update(overrides)
    return {k: v for k, v in args.items() if v is not None}


@pytest.mark.parametrize("kwargs, text", [
    (transport(kiv_bind_addr="localhost:1"), "Invalid kiv_bind_addr: invalid socket address syntax"),
    (transport(kiv_peer_addr=None), "kiv_peer_addr is required"),
    (transport(kiv_peer_addr="1.2.3.4"), "Invalid kiv_peer_addr: invalid socket address syntax"),
    (transport(kiv_psk=None), "kiv_psk is required"),
    (transport(kiv_psk="a" * 63), "Invalid kiv_psk hex: odd number of digits"),
    (transport(kiv_psk="a" * 62), "kiv_psk must be exactly 32 bytes"),
    (transport(kiv_psk="g" + "a" * 63), "Invalid kiv_psk hex: invalid character 'g' at position 0"),
    (transport(kiv_role=None), "kiv_role is required"),
    (transport(kiv_role="Initiator"), "Invalid kiv_role: Initiator. Use 'initiator' or 'responder'"),
    (transport(kiv_peer_public_key=None), "kiv_peer_public_key is required for initiator"),
    (transport(kiv_peer_public_key="ab"), "kiv_peer_public_key must be exactly 32 bytes"),
    (transport(kiv_peer_public_key="x" * 64), "Invalid kiv_peer_public_key hex: invalid character 'x' at position 0"),
    (transport(kiv_role="responder"), "kiv_secret_key is required for responder"),
    (transport(kiv_role="responder", kiv_secret_key=KEY), "kiv_public_key is required for responder"),
    (transport(kiv_role="responder", kiv_secret_key="a", kiv_public_key=KEY),
     "Invalid kiv_secret_key hex: odd number of digits"),
    (transport(kiv_role="responder", kiv_secret_key=KEY, kiv_public_key="00"),
     "kiv_public_key must be exactly 32 bytes"),
])
def test_transport_option_checks(kwargs, text):
    with pytest.raises(ValueError) as info:
        _kiv.Kiv(**kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, text", [
    (transport(kiv_heartbeat_interval_ms=5), "heartbeat_interval 5ms is below the 10ms minimum"),
    (transport(kiv_heartbeat_interval_ms=0), "heartbeat_interval must be > 0"),
    (transport(kiv_session_timeout_ms=5000), "session_timeout must be > heartbeat_interval"),
    (transport(kiv_packet_pool_size=16385), "packet_pool_size 16385 exceeds upper bound 16384"),
])
def test_transport_rules_are_the_transports(kwargs, text):
    with pytest.raises(RuntimeError) as info:
        _kiv.Kiv(**kwargs)
    assert str(info.value) == "fatal error: invalid config: " + text


# An X25519 keypair (RFC 7748, section 6.1).
SECRET = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
PUBLIC = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"


def free_udp_address():
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % s.getsockname()[1]


def test_point_to_point_pair_both_roles():
    import threading
    responder_addr = free_udp_address()
    result = {}

    def respond():
        try:
            result["bus"] = _kiv.Kiv(num_shards=1, kiv_bind_addr=responder_addr, kiv_peer_addr="127.0.0.1:9",
                                     kiv_psk=PSK, kiv_role="responder", kiv_secret_key=SECRET,
                                     kiv_public_key=PUBLIC, kiv_heartbeat_interval_ms=50)
        except Exception as e:  # reported below, on the test's thread
            result["error"] = e

    t = threading.Thread(target=respond)
    t.start()
    # The responder binds within its constructor; the initiator retries its handshake meanwhile.
    sender = _kiv.Kiv(num_shards=2, kiv_bind_addr="127.0.0.1:0", kiv_peer_addr=responder_addr, kiv_psk=PSK,
                      kiv_role="initiator", kiv_peer_public_key=PUBLIC, kiv_heartbeat_interval_ms=50,
                      kiv_reliability="full")
    t.join(30)
    assert "error" not in result, result.get("error")
    receiver = result["bus"]
    try:
        sent = ['{"n":%d}' % i for i in range(50)]
        for e in sent:
            sender.ingest_raw(e)
        got = []
        import time
        deadline = time.monotonic() + 20
        while len(got) < len(sent) and time.monotonic() < deadline:
            got.extend(ev.raw for ev in receiver.poll(limit=1000).events)
            time.sleep(0.01)
        assert sorted(got) == sorted(sent)
    finally:
        sender.shutdown()
        receiver.shutdown()


def test_transport_options_without_bind_addr_are_ignored():
    bus = _kiv.Kiv(num_shards=1, kiv_peer_addr="not an address", kiv_psk="zz")
    assert repr(bus) == "Kiv(active)"
    bus.shutdown()


def test_bad_redis_url_fails_at_adapter_construction():
    with pytest.raises(RuntimeError):
        _kiv.Kiv(redis_url="http://127.0.0.1:1")


def test_shutdown_twice_and_methods_afterwards():
    bus = _kiv.Kiv(num_shards=2)
    assert bus.shutdown() is None
    assert bus.shutdown() is None
    assert repr(bus) == "Kiv(shutdown)"
    calls = [
        bus.num_shards, bus.stats,
        lambda: bus.ingest_raw("{}"), lambda: bus.ingest({}), lambda: bus.ingest_raw_batch([]),
        lambda: bus.poll(10), lambda: bus.poll(10, filter="5", ordering="bad"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "EventBus has been shut down"


def test_context_manager_shuts_down_and_propagates():
    with _kiv.Kiv(num_shards=1) as bus:
        bus.ingest_raw("{}")
    assert repr(bus) == "Kiv(shutdown)"

    with pytest.raises(KeyError):
        with _kiv.Kiv(num_shards=1) as bus:
            raise KeyError("inside")
    assert repr(bus) == "Kiv(shutdown)"


def test_exit_arguments():
    bus = _kiv.Kiv(num_shards=1)
    with pytest.raises(TypeError) as info:
        bus.__exit__(1, None, None)
    assert str(info.value).startswith("argument '_exc_type': ")
    assert repr(bus) == "Kiv(active)"
    assert bus.__exit__(None, 1, 2) is False
    assert repr(bus) == "Kiv(shutdown)"
    assert bus.__exit__(ValueError, ValueError("x"), None) is False


def test_dropping_an_active_bus_releases_it():
    for _ in range(3):
        bus = _kiv.Kiv(num_shards=2)
        bus.ingest_raw_batch(["{}"] * 100)
        del bus
