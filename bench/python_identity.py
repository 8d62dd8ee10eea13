#!/usr/bin/python3
"""verify_token and Identity.sign calls per second from Python, against kiv_verify_token and
kiv_identity_sign in a C loop that this script compiles against the build tree's libkiv.so. Rounds
alternate between the two sides; each figure is the median of its rounds.

Run with the module on the path, e.g.
    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_identity.py
Without PYTHONPATH the usual build trees of this checkout are tried. The last lines are
"RATIO py_verify_token_vs_c <ours / baseline>" and "RATIO py_sign_vs_c <ours / baseline>".
"""

import os

from pybench import CLoop, build_tree, import_module, median, rate

C_LOOP = r"""
static void unhex(const char* s, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) sscanf(s + 2 * i, "%2hhx", &out[i]);
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    uint8_t token[159], seed[32], msg[100], sig[64];
    unhex(argv[1], token, sizeof token);
    unhex(argv[2], seed, sizeof seed);
    memset(msg, 'm', sizeof msg);
    const long calls = atol(argv[3]);
    volatile int32_t sink = 0;
    KivIdentityHandle* id = NULL;
    if (kiv_identity_from_seed(seed, sizeof seed, &id) != 0) return 3;
    for (long i = 0; i < calls / 10; i++) {  /* warm up, as the Python side is */
        int32_t ok = 0;
        kiv_verify_token(token, sizeof token, &ok);
        sink += ok + kiv_identity_sign(id, msg, sizeof msg, sig);
    }
    while (next_round()) {
        double t = now();
        for (long i = 0; i < calls; i++) {
            int32_t ok = 0;
            kiv_verify_token(token, sizeof token, &ok);
            sink += ok;
        }
        const double verify = calls / (now() - t);
        t = now();
        for (long i = 0; i < calls; i++) {
            sink += kiv_identity_sign(id, msg, sizeof msg, sig);
        }
        printf("%f %f %d\n", verify, calls / (now() - t), (int)(sink & 1));
        fflush(stdout);
    }
    kiv_identity_free(id);
    return 0;
}
"""


def main():
    _kiv = import_module("python_identity")
    tree = build_tree(_kiv)
    calls = int(os.environ.get("KIV_BENCH_CALLS", "20000"))
    rounds = max(5, int(os.environ.get("KIV_BENCH_ROUNDS", "7")))

    seed = bytes(range(32))
    ident = _kiv.Identity.from_seed(seed)
    token = ident.issue_token(ident.entity_id, ["publish"], "bench", 3600)
    message = b"m" * 100
    assert _kiv.verify_token(token)

    verify, sign = _kiv.verify_token, ident.sign
    rate(verify, token, calls // 10)  # warm up
    rate(sign, message, calls // 10)
    py_verify, py_sign, c_verify, c_sign = [], [], [], []
    with CLoop("python_identity", C_LOOP, tree, [token.hex(), seed.hex(), calls]) as c_loop:
        for _ in range(rounds):
            py_verify.append(rate(verify, token, calls))
            py_sign.append(rate(sign, message, calls))
            c = c_loop.round()
            c_verify.append(c[0])
            c_sign.append(c[1])
    ours_verify, ours_sign = median(py_verify), median(py_sign)
    c_verify, c_sign = median(c_verify), median(c_sign)

    print("verify_token (Python)          %12.0f calls/s" % ours_verify)
    print("kiv_verify_token (C loop)      %12.0f calls/s" % c_verify)
    print("Identity.sign 100 B (Python)   %12.0f calls/s" % ours_sign)
    print("kiv_identity_sign (C loop)     %12.0f calls/s" % c_sign)
    # Baseline: the same C entries called in a C loop, the least any binding can cost.
    print("RATIO py_verify_token_vs_c %.3f" % (ours_verify / c_verify))
    print("RATIO py_sign_vs_c %.3f" % (ours_sign / c_sign))


if __name__ == "__main__":
    main()
