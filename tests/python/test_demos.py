"""Each demo program runs once with small counts and ends well: the bus demos, the mesh demo and its
Python version. (The demo script runs them with their full counts; this only checks they work.)"""

import os
import sys

import pytest

import _kiv
import child_process

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(_kiv.__file__)))
EXAMPLES = os.path.join(BUILD, "examples")
SOURCE_EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                               "examples")


def run(args, **kw):
    done = child_process.run(args, capture_output=True, text=True, timeout=120, **kw)
    assert done.returncode == 0, f"{args[0]} exited with {done.returncode}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def program(name):
    path = os.path.join(EXAMPLES, name)
    if not os.path.exists(path):
        pytest.skip(f"{name} is not built")
    return path


def test_bus_demo():
    out = run([program("bus_demo"), "2000"])
    assert "ingest    8000 events" in out
    assert "shutdown  ok" in out


def test_redis_demo(redis_server):
    run([program("redis_demo"), redis_server.url, "500"])


def test_mesh_demo():
    out = run([program("mesh_demo"), "300"])
    for line in ("C received 300 events", "preferring faster inference: B",
                 "a token it issued itself: refused", "C received: cpu=42% on ops/telemetry, rotate-keys on ops/vault",
                 "declared it failed",
                 "the best node for demo-llm-8b is now C", "on C: 1100 events processed (sum 605550)", "== done"):
        assert line in out


@pytest.mark.parametrize("count", [1, 300])
def test_python_mesh_demo(count):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_kiv.__file__)))
    out = run([sys.executable, os.path.join(SOURCE_EXAMPLES, "mesh_demo.py"), str(count)], env=env)
    assert f"received {count} events" in out
    assert "(the sender)" in out
    assert "the receiver polls: ['cpu=42%']" in out
    assert "== done" in out


@pytest.mark.parametrize("args", [["0"], ["x"], ["5", "6"]])
def test_demos_refuse_a_bad_count(args):
    for argv in ([program("mesh_demo")] + args, [program("bus_demo")] + args):
        assert child_process.run(argv, capture_output=True, timeout=60).returncode == 2
