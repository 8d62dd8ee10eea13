"""Shared fixtures: the module under test and a throwaway redis-server.

The server runs from its own temporary directory on a free loopback port with persistence
off, and is stopped by its process id when the session ends (or dies with the test process).
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

import child_process


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resp_command(port, *args, timeout=5.0):
    """Sends one command as a RESP array of bulk strings and returns the raw reply bytes."""
    out = b"*%d\r\n" % len(args)
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(out)
        reply = b""
        deadline = time.monotonic() + timeout
        # Replies used here are short single lines or small bulk strings.
        while not reply.endswith(b"\r\n") and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply


class RedisServer:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="kiv-py-redis-")
        self.proc = None
        self.port = None
        for _ in range(5):
            port = _free_port()
            proc = child_process.popen(
                [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--dir", self.dir, "--logfile", os.path.join(self.dir, "redis.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_ready(proc, port):
                self.proc, self.port = proc, port
                return
            self._stop(proc)
        shutil.rmtree(self.dir, ignore_errors=True)
        raise RuntimeError("redis-server did not come up")

    @staticmethod
    def _wait_ready(proc, port):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return False
            try:
                if resp_command(port, "PING", timeout=1).startswith(b"+PONG"):
                    return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            os.kill(proc.pid, 15)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, 9)
                proc.wait(timeout=10)

    def command(self, *args):
        return resp_command(self.port, *args)

    @property
    def url(self):
        return "redis://127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc is not None:
            self._stop(self.proc)
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def redis_server():
    binary = shutil.which("redis-server") or "/usr/bin/redis-server"
    if not os.path.exists(binary):
        pytest.skip("redis-server is not installed")
    server = RedisServer(binary)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def prefix():
    """A stream key prefix of its own for each test sharing the server."""
    return "t" + uuid.uuid4().hex[:12]

