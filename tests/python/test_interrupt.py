"""Ctrl-C reaches calls that wait: a child interpreter blocked in one call gets SIGINT, the call
raises KeyboardInterrupt promptly, nothing of it stays behind, and the same object then does the
same call successfully."""

import inspect
import json
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import child_process

# How soon the interrupted call must raise: the behaviour under test. Everything else waits on
# generous deadlines. Time the child spent ready to run without a CPU does not count: on a loaded
# machine that alone can pass PROMPT, while a call that does not look at its signals sleeps
# instead. Counted is the main thread's wait and the longest of any one other thread's (the one
# that ends the call's task), not the sum of all, which would let waits side by side hide a fault.
PROMPT = 0.5
DEADLINE = 60


def run_queue_waits(pid="self"):
    """{thread id: nanoseconds it waited for a CPU} for a process's threads, from
    /proc/PID/task/TID/schedstat (empty where the kernel keeps no such count)."""
    waits = {}
    try:
        tids = os.listdir("/proc/%s/task" % pid)
    except OSError:
        return waits
    for tid in tids:
        try:
            with open("/proc/%s/task/%s/schedstat" % (pid, tid)) as f:
                waits[tid] = int(f.read().split()[1])
        except (OSError, IndexError, ValueError):  # a thread that ended meanwhile
            pass
    return waits


CHILD = r'''
import json, os, signal, socket, sys, threading, time
# A child started from a shell without job control inherits SIGINT ignored, and the interpreter
# then keeps it ignored: take it as an interactive interpreter would.
signal.signal(signal.SIGINT, signal.default_int_handler)
import _kiv
from _kiv import Kiv, KivMesh

PSK = "ab" * 32
LOOP = "127.0.0.1:0"

@run_queue_waits@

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
        now = time.monotonic()
        say("interrupted", repr(now), json.dumps(run_queue_waits(), separators=(",", ":")))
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
    say("built")
    sys.stdin.readline()  # the server is stopped now
    # Only now, so that its write waits on the stopped server and the shutdown with it: stored
    # before the stop (the test held up meanwhile), it left the shutdown nothing to wait for.
    bus.ingest_raw('{"a":1}')
    call = (lambda: bus.poll(10)) if method == "poll" else bus.shutdown
    interrupted(call)
    say("resume")
    sys.stdin.readline()  # the server runs again
    call()

case, *args = sys.argv[1:]
globals()[case](*args)
say("done")
'''.replace("@run_queue_waits@", inspect.getsource(run_queue_waits))


class Child:
    def __init__(self, *args):
        self.proc = child_process.popen([sys.executable, "-c", CHILD, *args], stdin=subprocess.PIPE,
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

    def asleep(self):
        """Whether the child's main thread is blocked in the kernel (the state in /proc/PID/stat)."""
        try:
            with open("/proc/%d/stat" % self.proc.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "S"
        except OSError:  # the child is gone: expect() tells why
            return True

    def interrupt(self):
        """SIGINT once the child waits in its call; (seconds until the call raised, of which
        seconds the child's threads waited for a CPU)."""
        self.expect("ready")
        # After "ready" the child's one Python thread goes straight into the call: the first time
        # it sleeps is in there (a fixed pause could end before a busy machine got it that far).
        deadline = time.monotonic() + DEADLINE
        while not self.asleep() and time.monotonic() < deadline:
            time.sleep(0.001)
        before = run_queue_waits(self.proc.pid)
        os.kill(self.proc.pid, signal.SIGINT)
        sent = time.monotonic()  # after the kill: a wait of this thread for a CPU shortens the measure
        words = self.expect("interrupted")
        waited = {tid: ns - before.get(tid, 0) for tid, ns in json.loads(words[2]).items()}
        main = waited.pop(str(self.proc.pid), 0)
        return float(words[1]) - sent, (main + max(waited.values(), default=0)) / 1e9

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
        latency, queued = child.interrupt()
        assert latency - queued < PROMPT, (latency, queued)
        child.finish()
    finally:
        child.stop()


def redis_connections(pid, port):
    """{socket inode: "ip:port" of its own end} for the process's IPv4 TCP connections to `port`,
    from /proc."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:  # closed meanwhile
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    found = {}
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            local, remote, inode = cols[1], cols[2], cols[9]
            if inode in inodes and int(remote.split(":")[1], 16) == port:
                ip, own_port = local.split(":")
                found[inode] = "%s:%d" % (socket.inet_ntoa(struct.pack("<I", int(ip, 16))), int(own_port, 16))
    return found


# Both calls wait for the bus's connection to the stopped server, which it makes anew: each of its
# 7 tries logs in with SELECT (the URL names database 1), which the stopped server never answers,
# and ends at the reply time-out of 0.5 s; with the back-offs between them (6.3 s in all) the call
# ends by itself only some 10 s later, far past PROMPT. The connection the bus had goes first, while
# the server still runs: a request on it would end at that reply time-out, as soon as PROMPT.
@pytest.mark.parametrize("method", ["poll", "shutdown"])
def test_ctrl_c_interrupts_a_bus_waiting_on_a_stopped_server(method, redis_server, prefix):
    child = Child("bus_redis", method, redis_server.url + "/1", prefix)
    stopped = False
    try:
        child.expect("built")
        connections = redis_connections(child.proc.pid, redis_server.port)
        assert connections
        for own_end in connections.values():
            assert redis_server.command("CLIENT", "KILL", "ADDR", own_end) == b":1\r\n"
        # Gone once the child closed its end: it has seen the connection fail.
        deadline = time.monotonic() + DEADLINE
        while connections.keys() & redis_connections(child.proc.pid, redis_server.port).keys():
            assert time.monotonic() < deadline, "the bus kept its connection"
            time.sleep(0.01)
        os.kill(redis_server.proc.pid, signal.SIGSTOP)
        stopped = True
        child.tell()
        latency, queued = child.interrupt()
        assert latency - queued < PROMPT, (latency, queued)
        child.expect("resume")
        os.kill(redis_server.proc.pid, signal.SIGCONT)
        stopped = False
        child.tell()
        child.finish()
    finally:
        if stopped:
            os.kill(redis_server.proc.pid, signal.SIGCONT)
        child.stop()
