"""Child processes of the tests that die with the test process: each is started with a parent-death
signal, SIGKILL (which also ends a child the test stopped), so a run killed by a time-out or a
signal leaves none behind."""

import ctypes
import os
import signal
import subprocess
import threading

_PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl  # looked up here, not in the forked child


def _dies_with(parent):
    def prepare():  # in the child, before exec
        if _prctl(_PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGKILL), ctypes.c_ulong(0), ctypes.c_ulong(0),
                  ctypes.c_ulong(0)) != 0:
            os._exit(127)
        # The parent may have ended before the prctl, and then no signal would ever come.
        if os.getppid() != parent:
            os._exit(127)

    # The signal comes when the thread that forked ends, not the process: only the main thread
    # lasts as long as the test process.
    assert threading.current_thread() is threading.main_thread(), "start children on the main thread"
    return prepare


def popen(args, **kw):
    """subprocess.Popen, the child dying with this process."""
    return subprocess.Popen(args, preexec_fn=_dies_with(os.getpid()), **kw)


def run(args, **kw):
    """subprocess.run, the child dying with this process."""
    return subprocess.run(args, preexec_fn=_dies_with(os.getpid()), **kw)
