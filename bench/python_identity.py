#!/usr/bin/python3
"""verify_token and Identity.sign calls per second from Python, against kiv_verify_token and
kiv_identity_sign in a C loop that this script compiles against the build tree's libkiv.so and runs
in the same run.

Run with the module on the path, e.g.
    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_identity.py
Without PYTHONPATH the usual build trees of this checkout are tried. The last lines are
"RATIO py_verify_token_vs_c <ours / baseline>" and "RATIO py_sign_vs_c <ours / baseline>".
"""

import os

from pybench import build_tree, import_module, rate, run_c_loop

C_LOOP = r"""
static void unhex(const char* s, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) sscanf(s + 2 * i, "%2hhx", &out[i]);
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


def c_loop(token, seed, calls, rounds, tree):
    """Best calls/s of the C loop for kiv_verify_token and kiv_identity_sign."""
    out = run_c_loop("python_identity", C_LOOP, tree, [token.hex(), seed.hex(), calls, rounds])
    return float(out[0]), float(out[1])


def main():
    _kiv = import_module("python_identity")
    tree = build_tree(_kiv)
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
