"""Helpers of the Python benchmarks: finding the module, timing calls, and running a C loop built
against the libkiv.so of the same build tree."""

import glob
import os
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


# Put before every C loop: the usual headers and a monotonic clock in seconds.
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


def run_c_loop(script, source, tree, args):
    """Builds the program, runs it once with `args` and returns the words it prints."""
    return CProgram(script, source, tree).run(args)
