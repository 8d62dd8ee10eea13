#!/usr/bin/python3
"""verify_token and Identity.sign calls per second from Python, against kiv_verify_token and
kiv_identity_sign in a C loop that this script compiles against the build tree's libkiv.so and runs
in the same run.

Run with the module on the path, e.g.
    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_identity.py
Without PYTHONPATH the usual build trees of this checkout are tried. The last lines are
"RATIO py_verify_token_vs_c <ours / baseline>" and "RATIO py_sign_vs_c <ours / baseline>".
"""

import glob
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREES = ("build-bench", "build", "build-python")

C_LOOP = r"""
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "kiv.h"

static void unhex(const char* s, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) sscanf(s + 2 * i, "%2hhx", &out[i]);
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    uint8_t token[159], seed[32], msg[100], sig[64];
    unhex(argv[1], token, sizeof token);
    unhex(argv[2], seed, sizeof seed);
    memset(msg, 'm', sizeof msg);
    const long calls = atol(argv[3]);
    const int rounds = atoi(argv[4]);
    volatile int32_t sink = 0;
    KivIdentityHandle* id = NULL;
    if (kiv_identity_from_seed(seed, sizeof seed, &id) != 0) return 3;
    double best_verify = 0, best_sign = 0;
    for (int r = 0; r < rounds; r++) {
        double t = now();
        for (long i = 0; i < calls; i++) {
            int32_t ok = 0;
            kiv_verify_token(token, sizeof token, &ok);
            sink += ok;
        }
        double rate = calls / (now() - t);
        if (rate > best_verify) best_verify = rate;
        t = now();
        for (long i = 0; i < calls; i++) {
            sink += kiv_identity_sign(id, msg, sizeof msg, sig);
        }
        rate = calls / (now() - t);
        if (rate > best_sign) best_sign = rate;
    }
    kiv_identity_free(id);
    printf("%f %f %d\n", best_verify, best_sign, (int)(sink & 1));
    return 0;
}
"""


def import_module():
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
    sys.exit("python_identity: module _kiv not found; set PYTHONPATH to <build>/python")


def c_loop(token, seed, calls, rounds, tree):
    """Best calls/s of the C loop for kiv_verify_token and kiv_identity_sign, linked against the
    libkiv.so of the build tree that holds the module."""
    if not os.path.exists(os.path.join(tree, "libkiv.so")):
        sys.exit("python_identity: no libkiv.so in %s" % tree)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "loop.c")
        exe = os.path.join(tmp, "loop")
        with open(src, "w") as f:
            f.write(C_LOOP)
        subprocess.run(["cc", "-O2", "-o", exe, src, "-I", os.path.join(ROOT, "include"), "-L", tree,
                        "-Wl,-rpath," + tree, "-lkiv"], check=True)
        out = subprocess.run([exe, token.hex(), seed.hex(), str(calls), str(rounds)], check=True,
                             capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def rate(call, arg, n):
    start = time.perf_counter()
    for _ in range(n):
        call(arg)
    return n / (time.perf_counter() - start)


def main():
    _kiv = import_module()
    tree = os.path.dirname(os.path.dirname(os.path.abspath(_kiv.__file__)))
    calls = int(os.environ.get("KIV_BENCH_CALLS", "20000"))
    rounds = int(os.environ.get("KIV_BENCH_ROUNDS", "5"))

    seed = bytes(range(32))
    ident = _kiv.Identity.from_seed(seed)
    token = ident.issue_token(ident.entity_id, ["publish"], "bench", 3600)
    message = b"m" * 100
    assert _kiv.verify_token(token)

    verify, sign = _kiv.verify_token, ident.sign
    rate(verify, token, calls // 10)  # warm up
    rate(sign, message, calls // 10)
    ours_verify = max(rate(verify, token, calls) for _ in range(rounds))
    ours_sign = max(rate(sign, message, calls) for _ in range(rounds))
    c_verify, c_sign = c_loop(token, seed, calls, rounds, tree)

    print("verify_token (Python)          %12.0f calls/s" % ours_verify)
    print("kiv_verify_token (C loop)      %12.0f calls/s" % c_verify)
    print("Identity.sign 100 B (Python)   %12.0f calls/s" % ours_sign)
    print("kiv_identity_sign (C loop)     %12.0f calls/s" % c_sign)
    print("RATIO py_verify_token_vs_c %.3f" % (ours_verify / c_verify))
    print("RATIO py_sign_vs_c %.3f" % (ours_sign / c_sign))


if __name__ == "__main__":
    main()
