"""Ctrl-C reaches calls that wait: a child interpreter blocked in one call gets SIGINT, the call
raises KeyboardInterrupt promptly, nothing of it stays behind, and the same object then does the
same call successfully."""

import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

# How soon the interrupted call must raise: the behaviour under test. Everything else waits on
# generous deadlines.
PROMPT = 0.5
DEADLINE = 60

CHILD = r'''
import signal, socket, sys, threading, time
# A child started from a shell without job control inherits SIGINT ignored, and the interpreter
# then keeps it ignored: take it as an interactive interpreter would.
signal.signal(signal.SIGINT, signal.default_int_handler)
import _kiv
from _kiv import Kiv, KivMesh

PSK = "ab" * 32
LOOP = "127.0.0.1:0"

def say(*words):
    print(*words, flush=True)

def addr_of(node):
    return repr(node).split("addr=")[1].split(",")[0]

def join(responder, initiator):
    t = threading.Thread(target=lambda: responder.accept(initiator.node_id))
    t.start()
    initiator.connect(addr_of(responder), responder.public_key, responder.node_id)
    t.join()

def interrupted(call):
    say("ready")
    try:
        call()
    except KeyboardInterrupt:
        say("interrupted", repr(time.monotonic()))
        return
    say("returned")  # the call ended by itself: the test fails
    sys.exit(1)

def accept():
    m = KivMesh(LOOP, PSK)
    interrupted(lambda: m.accept(0x4242))
    join(m, KivMesh(LOOP, PSK))
    m.start()  # an accept left counted would hold the start off
    try:
        m.accept(1)
    except RuntimeError as e:
        assert "called after start()" in str(e), e

def connect():
    m = KivMesh(LOOP, PSK)
    m.start()
    silent = KivMesh(LOOP, PSK)  # never answers
    interrupted(lambda: m.connect(addr_of(silent), silent.public_key, silent.node_id))
    join(KivMesh(LOOP, PSK), m)
    assert m.peer_count() == 1

def send(method):
    a, b = KivMesh(LOOP, PSK), KivMesh(LOOP, PSK, num_shards=1)
    join(b, a)
    s = a.open_stream(b.node_id, 4, window_bytes=1000)
    a.send_on_stream(s, [bytes(900)])  # 980 of the 1000 bytes of credit
    credit = a.stream_stats(b.node_id, 4).tx_credit_remaining
    if method == "send_blocking":
        call = lambda: a.send_blocking(s, [bytes(900)])
    else:
        call = lambda: a.send_with_retry(s, [bytes(900)], 1_000_000)
    interrupted(call)
    assert a.stream_stats(b.node_id, 4).tx_credit_remaining == credit, "no credit for what was not sent"
    b.start()
    a.start()
    # b's host takes the first packet, and its grant gives the credit back.
    stop = threading.Event()
    def host():
        while not stop.is_set():
            b.poll(100)
            time.sleep(0.005)
    t = threading.Thread(target=host)
    t.start()
    call()
    stop.set()
    t.join()

def membership(method):
    p, s = KivMesh(LOOP, PSK), KivMesh(LOOP, PSK)
    join(p, s)
    s.start()  # p is not started yet: it answers nothing
    call = lambda: getattr(s, method)(p.node_id, "news")
    interrupted(call)
    p.register_channel("news")
    p.start()
    call()

def bus_new():
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    bind = "127.0.0.1:%d" % probe.getsockname()[1]
    probe.close()
    interrupted(lambda: Kiv(num_shards=1, kiv_bind_addr=bind, kiv_peer_addr="127.0.0.1:%d" % silent.getsockname()[1],
                            kiv_psk=PSK, kiv_role="initiator", kiv_peer_public_key="cd" * 32))
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", int(bind.split(":")[1])))  # the abandoned bus let its socket go
    probe.close()
    bus = Kiv(num_shards=1)
    bus.ingest_raw('{"a":1}')
    bus.shutdown()

def bus_redis(method, url, prefix):
    bus = Kiv(num_shards=1, redis_url=url, redis_prefix=prefix, redis_command_timeout_ms=120000)
    bus.ingest_raw('{"a":1}')
    say("built")
    sys.stdin.readline()  # the server is stopped now
    call = (lambda: bus.poll(10)) if method == "poll" else bus.shutdown
    interrupted(call)
    say("resume")
    sys.stdin.readline()  # the server runs again
    call()

case, *args = sys.argv[1:]
globals()[case](*args)
say("done")
'''


class Child:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.split())
        self.lines.put(["<eof>"])

    def expect(self, word):
        try:
            got = self.lines.get(timeout=DEADLINE)
        except queue.Empty:
            got = ["<nothing>"]
        if got[0] != word:
            self.stop()
            pytest.fail("child said %r, not %r; stderr:\n%s" % (got, word, self.proc.stderr.read()))
        return got

    def tell(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def interrupt(self):
        """SIGINT once the child waits in its call; seconds until the call raised."""
        self.expect("ready")
        time.sleep(0.3)  # into the call's wait
        sent = time.monotonic()
        os.kill(self.proc.pid, signal.SIGINT)
        return float(self.expect("interrupted")[1]) - sent

    def finish(self):
        self.expect("done")
        assert self.proc.wait(timeout=DEADLINE) == 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=DEADLINE)


CASES = [
    ["accept"],
    ["connect"],
    ["send", "send_blocking"],
    ["send", "send_with_retry"],
    ["membership", "subscribe_channel"],
    ["membership", "unsubscribe_channel"],
    ["bus_new"],
]


@pytest.mark.parametrize("args", CASES, ids=["-".join(c) for c in CASES])
def test_ctrl_c_interrupts_a_blocked_call(args):
    child = Child(*args)
    try:
        latency = child.interrupt()
        assert latency < PROMPT, latency
        child.finish()
    finally:
        child.stop()


@pytest.mark.parametrize("method", ["poll", "shutdown"])
def test_ctrl_c_interrupts_a_bus_waiting_on_a_stopped_server(method, redis_server, prefix):
    child = Child("bus_redis", method, redis_server.url, prefix)
    stopped = False
    try:
        child.expect("built")
        os.kill(redis_server.proc.pid, signal.SIGSTOP)
        stopped = True
        child.tell()
        latency = child.interrupt()
        assert latency < PROMPT, latency
        child.expect("resume")
        os.kill(redis_server.proc.pid, signal.SIGCONT)
        stopped = False
        child.tell()
        child.finish()
    finally:
        if stopped:
            os.kill(redis_server.proc.pid, signal.SIGCONT)
        child.stop()
