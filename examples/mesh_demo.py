"""A shorter tour of the mesh through the Python module: two nodes on 127.0.0.1 join with a Noise
handshake, one streams events to the other, which polls them, and both show the stream's counters;
then the sender announces its capabilities and the receiver finds it with a discovery query, and
the sender publishes on a channel the receiver has joined.
Each step checks what it prints; the first one that does not hold ends the program with its name
and status 1.

    PYTHONPATH=build/python /usr/bin/python3 examples/mesh_demo.py [stream-events]   (default 2000)
"""

import os
import sys
import threading
import time

from _kiv import KivMesh


def fail(step, why):
    print(f'mesh demo (Python) FAILED at step "{step}": {why}', file=sys.stderr)
    sys.exit(1)


def wait_for(cond, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.005)
    return cond()


def addr_of(node):
    # The node's bound address is shown in its repr: "KivMesh(addr=127.0.0.1:PORT, ...)".
    return repr(node).split("addr=")[1].split(",")[0]


def join(responder, initiator):
    """The responder accepts on a thread while the initiator connects (both not yet started)."""
    result = {}

    def accept():
        try:
            result["addr"] = responder.accept(initiator.node_id)
        except Exception as e:  # reported by the main thread
            result["error"] = e

    t = threading.Thread(target=accept)
    t.start()
    try:
        initiator.connect(addr_of(responder), responder.public_key, responder.node_id)
    except Exception as e:
        t.join(timeout=30)
        fail("handshake", e)
    t.join(timeout=30)
    if t.is_alive() or "error" in result:
        fail("handshake", result.get("error", "accept did not return"))


def main():
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and not sys.argv[1].isdigit()) or sys.argv[1:] == ["0"]:
        print(f"usage: {sys.argv[0]} [stream-events]", file=sys.stderr)
        return 2
    count = int(sys.argv[1]) if len(sys.argv) == 2 else 2000
    psk = os.urandom(32).hex()  # the mesh's pre-shared key, fresh for this run

    print("kiv mesh demo (Python)")
    print("== 1. two nodes on 127.0.0.1 and a Noise handshake")
    # The receiver keeps one shard, so every stream lands in the queue that poll reads.
    with KivMesh("127.0.0.1:0", psk, num_shards=1) as receiver, KivMesh("127.0.0.1:0", psk) as sender:
        for name, n in (("receiver", receiver), ("sender", sender)):
            print(f"  {name:8}  id {n.node_id:016x}  at {addr_of(n)}")
        join(receiver, sender)
        receiver.start()
        sender.start()
        if not wait_for(lambda: receiver.peer_count() == 1 and sender.peer_count() == 1):
            fail("handshake", "the nodes do not see each other")
        print("  joined and started: each has 1 peer")

        print(f"== 2. a stream from the sender to the receiver: {count} events")
        stream = sender.open_stream(receiver.node_id, 3)
        start = time.monotonic()
        received = []
        batch = 200
        for first in range(0, count, batch):
            events = [f'{{"reading":{i},"sensor":"s{i % 8}"}}'.encode()
                      for i in range(first, min(first + batch, count))]
            sender.send_with_retry(stream, events, 50)
            received.extend(receiver.poll(4096))
        if not wait_for(lambda: (received.extend(receiver.poll(4096)), len(received) >= count)[1]):
            fail("stream", f"the receiver got {len(received)} of {count} events")
        took = time.monotonic() - start
        if [e.raw for e in received[:2]] != ['{"reading":0,"sensor":"s0"}', '{"reading":1,"sensor":"s1"}'][:count]:
            fail("stream", "the first events are not the first sent")
        if len(received) != count:
            fail("stream", f"the receiver got {len(received)} events, {count} were sent")
        print(f"  received {len(received)} events in {took * 1000:.1f} ms: {len(received) / took:.0f} events/s")
        tx = sender.stream_stats(receiver.node_id, 3)
        rx = receiver.stream_stats(sender.node_id, 3)
        if tx is None or rx is None:
            fail("stream", "no statistics for the stream")
        print(f"  sender:   tx_seq {tx.tx_seq}, window {tx.tx_window}, credit left {tx.tx_credit_remaining}, "
              f"grants received {tx.credit_grants_received}, backpressure {tx.backpressure_events}")
        print(f"  receiver: rx_seq {rx.rx_seq}, active {rx.active}")

        print("== 3. capability announcement and a discovery query")
        sender.announce_capabilities({
            "hardware": {"cpu_cores": 16, "memory_mb": 65536, "gpu": {"vendor": "nvidia", "vram_mb": 24576}},
            "models": [{"model_id": "demo-llm-8b", "context_length": 8192, "tokens_per_sec": 90, "loaded": True}],
            "tags": ["gpu-box"],
        })
        print("  the sender announces: 16 cores, 64 GiB, a 24 GiB NVIDIA GPU, demo-llm-8b (signed by its identity)")
        query = {"require_gpu": True, "min_vram_mb": 16000, "require_models": ["demo-llm-8b"]}
        if not wait_for(lambda: receiver.find_nodes(query) == [sender.node_id]):
            fail("discovery", f"the receiver found {receiver.find_nodes(query)}, not the sender")
        print(f"  the receiver asks for {query}: [{sender.node_id:016x}] (the sender)")
        if receiver.find_nodes({"require_tags": ["cpu-box"]}):
            fail("discovery", "a query for a tag nobody announced found a node")
        print("  a query for the tag \"cpu-box\", which nobody announced: []")

        print("== 4. a channel: the sender publishes, the receiver has joined")
        sender.register_channel("ops/telemetry")
        receiver.subscribe_channel(sender.node_id, "ops/telemetry")
        print("  the sender registers ops/telemetry; the receiver subscribes: accepted")
        report = sender.publish("ops/telemetry", b"cpu=42%")
        if report["delivered"] != 1:
            fail("channel", f"the publish reached {report['delivered']} subscribers, not 1")
        print(f"  the sender publishes \"cpu=42%\": {report}")
        got = []
        if not wait_for(lambda: (got.extend(receiver.poll(100)), len(got) >= 1)[1]):
            fail("channel", "the receiver got nothing on the channel")
        if [e.raw for e in got] != ["cpu=42%"]:
            fail("channel", f"the receiver got {[e.raw for e in got]}")
        print("  the receiver polls: ['cpu=42%']")

    print("== done: both nodes shut down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
