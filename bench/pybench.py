"""Helpers of the Python benchmarks: finding the module, timing calls, and running a C loop built
against the libkiv.so of the same build tree, one round at a time, so that its rounds alternate
with ours and medians of both can be compared."""

import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREES = ("build-bench", "build", "build-python")


def import_module(script):
    """The _kiv module from PYTHONPATH, else from the usual build trees of this checkout."""
    try:
        import _kiv
        return _kiv
    except ImportError:
        pass
    for tree in TREES:
        path = os.path.join(ROOT, tree, "python")
        if glob.glob(os.path.join(path, "_kiv*.so")):
            sys.path.insert(0, path)
            import _kiv
            return _kiv
    sys.exit("%s: module _kiv not found; set PYTHONPATH to <build>/python" % script)


def build_tree(module):
    """The build tree that holds the module (and libkiv.so)."""
    return os.path.dirname(os.path.dirname(os.path.abspath(module.__file__)))


def rate(call, arg, n):
    """Calls per second of call(arg) (or call() when arg is None) over n calls."""
    loop = range(n)
    if arg is None:
        start = time.perf_counter()
        for _ in loop:
            call()
    else:
        start = time.perf_counter()
        for _ in loop:
            call(arg)
    return n / (time.perf_counter() - start)


def median(values):
    """The median of the rounds' figures (never the best: that rewards one side's upper tail)."""
    return statistics.median(values)


# Put before every C loop: the usual headers, a monotonic clock in seconds, and next_round(), which
# waits for the script to ask for the next round (false once it has no more).
C_PRELUDE = r"""
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "kiv.h"

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int next_round(void) {
    char line[16];
    return fgets(line, sizeof line, stdin) != NULL;
}
"""


class CProgram:
    """C_PRELUDE and `source`, built once against the tree's libkiv.so (and `libs`)."""

    def __init__(self, script, source, tree, libs=()):
        if not os.path.exists(os.path.join(tree, "libkiv.so")):
            sys.exit("%s: no libkiv.so in %s" % (script, tree))
        self.tmp = tempfile.TemporaryDirectory()
        src = os.path.join(self.tmp.name, "loop.c")
        self.exe = os.path.join(self.tmp.name, "loop")
        with open(src, "w") as f:
            f.write(C_PRELUDE + source)
        subprocess.run(["cc", "-O2", "-o", self.exe, src, "-I", os.path.join(ROOT, "include"), "-L", tree,
                        "-Wl,-rpath," + tree, "-lkiv"] + ["-l" + lib for lib in libs], check=True)

    def run(self, args, timeout=600):
        """The words the program prints when run with `args`."""
        return subprocess.run([self.exe] + [str(a) for a in args], check=True, capture_output=True, text=True,
                              timeout=timeout).stdout.split()


class CLoop(CProgram):
    """A CProgram kept running with `args`: it sets up once, then runs one timed round for each
    next_round() and prints that round's figures on one line; round() asks for one and returns them
    as floats, so its rounds can alternate with ours in a warm process."""

    def __init__(self, script, source, tree, args, libs=()):
        super().__init__(script, source, tree, libs)
        self.proc = subprocess.Popen([self.exe] + [str(a) for a in args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def round(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the C loop ended early (status %s)" % self.proc.wait())
        return [float(w) for w in line.split()]

    def close(self, timeout=600):
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.wait(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
