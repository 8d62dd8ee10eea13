#!/usr/bin/python3
"""Kiv.ingest_raw calls per second for a 100-character str, against str.encode() of the same
str (a C call that also copies the bytes), measured in the same run.

Run with the module on the path, e.g.
    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_ingest.py
Without PYTHONPATH the usual build trees of this checkout are tried. The last line is
"RATIO python_ingest_raw <ours / baseline>" (higher is better).
"""

import os

from pybench import import_module, rate


def main():
    _kiv = import_module("python_ingest")
    head = '{"event": "click", "user": 1234567, "pad": "'
    text = head + "x" * (100 - len(head) - 2) + '"}'
    assert len(text) == 100

    calls = int(os.environ.get("KIV_BENCH_CALLS", "200000"))
    rounds = int(os.environ.get("KIV_BENCH_ROUNDS", "5"))

    bus = _kiv.Kiv()
    try:
        ingest = bus.ingest_raw
        encode = text.encode
        rate(ingest, text, calls // 10)  # warm up both paths
        rate(encode, None, calls // 10)
        ours, base = [], []
        # Interleaved rounds, best of each: both sides see the same machine state.
        for _ in range(rounds):
            ours.append(rate(ingest, text, calls))
            base.append(rate(encode, None, calls))
        stats = bus.stats()
        shards = bus.num_shards()
    finally:
        bus.shutdown()

    best_ours, best_base = max(ours), max(base)
    print("shards                         %d" % shards)
    print("Kiv.ingest_raw (100 chars)     %12.0f calls/s" % best_ours)
    print("str.encode() (100 chars)       %12.0f calls/s" % best_base)
    print("events ingested / dropped      %d / %d" % (stats.events_ingested, stats.events_dropped))
    print("RATIO python_ingest_raw %.3f" % (best_ours / best_base))


if __name__ == "__main__":
    main()
