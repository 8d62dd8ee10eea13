"""Helpers of the KivMesh tests: loopback nodes, joining two of them, waiting on conditions."""

import threading
import time

PSK = "ab" * 32
LOOPBACK = "127.0.0.1:0"


def addr_of(node):
    # "KivMesh(addr=127.0.0.1:PORT, peers=.., nodes=..)"
    return repr(node).split("addr=")[1].split(",")[0]


def wait_for(cond, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.01)
    return cond()


def join(responder, initiator):
    """Joins two unstarted nodes: accept in a thread while the other side connects."""
    out = {}

    def run_accept():
        try:
            out["addr"] = responder.accept(initiator.node_id)
        except BaseException as e:  # handed to the main thread
            out["error"] = e

    t = threading.Thread(target=run_accept)
    t.start()
    initiator.connect(addr_of(responder), responder.public_key, responder.node_id)
    t.join(timeout=60)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    return out["addr"]


def poll_until(node, count, timeout=20.0):
    got = []
    assert wait_for(lambda: (got.extend(node.poll(100)), len(got) >= count)[1], timeout)
    return got


class Mutator:
    """An int-like whose conversion empties the container it sits in."""

    def __init__(self, container, value):
        self.container = container
        self.value = value

    def __index__(self):
        self.container.clear()
        return self.value
