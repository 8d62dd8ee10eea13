#!/usr/bin/python3
"""Kiv.ingest_raw calls per second for a 100-character str into a default bus, warm, against
  - str.encode() of the same str (a C call that also copies the bytes), and
  - kiv_ingest_raw of the same 100 bytes from a C host on a default bus of the same libkiv.so
    (a C loop whose rounds alternate with ours, its bus warmed the same way),
measured in the same run; medians of the interleaved rounds.

Run with the module on the path, e.g.
    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_ingest.py
Without PYTHONPATH the usual build trees of this checkout are tried. The last lines are
"RATIO python_ingest_raw <ours / str.encode>" and "RATIO python_ingest_vs_c <ours / C host>"
(higher is better).
"""

import os

from pybench import CLoop, build_tree, import_module, median, rate

# argv: calls. Warms a default bus with one pass of `calls`, then times one pass per round.
C_INGEST = r"""
int main(int argc, char** argv) {
    size_t calls = (size_t)strtoull(argv[1], NULL, 10);
    const char* head = "{\"event\": \"click\", \"user\": 1234567, \"pad\": \"";
    char text[101];
    size_t n = strlen(head);
    memcpy(text, head, n);
    memset(text + n, 'x', 100 - n - 2);
    memcpy(text + 98, "\"}", 3);
    KivBusHandle* bus = kiv_init(NULL);
    if (bus == NULL) return 1;
    for (size_t i = 0; i < calls; ++i) kiv_ingest_raw(bus, (const uint8_t*)text, 100);
    while (next_round()) {
        double t0 = now();
        for (size_t i = 0; i < calls; ++i) kiv_ingest_raw(bus, (const uint8_t*)text, 100);
        printf("%f\n", calls / (now() - t0));
        fflush(stdout);
    }
    kiv_shutdown(bus);
    return 0;
}
"""


def main():
    _kiv = import_module("python_ingest")
    head = '{"event": "click", "user": 1234567, "pad": "'
    text = head + "x" * (100 - len(head) - 2) + '"}'
    assert len(text) == 100

    calls = int(os.environ.get("KIV_BENCH_CALLS", "200000"))
    rounds = int(os.environ.get("KIV_BENCH_ROUNDS", "7"))

    bus = _kiv.Kiv()
    try:
        ingest = bus.ingest_raw
        encode = text.encode
        rate(ingest, text, calls)  # warm up: the bus's rings, like the C loop's
        rate(encode, None, calls // 10)
        ours, base, c_host = [], [], []
        with CLoop("python_ingest", C_INGEST, build_tree(_kiv), [calls]) as c_loop:
            # Interleaved rounds, the order rotating: all sides see the same machine state.
            sides = [lambda: ours.append(rate(ingest, text, calls)),
                     lambda: base.append(rate(encode, None, calls)),
                     lambda: c_host.append(c_loop.round()[0])]
            for r in range(rounds):
                for i in range(len(sides)):
                    sides[(i + r) % len(sides)]()
        stats = bus.stats()
        shards = bus.num_shards()
    finally:
        bus.shutdown()

    ours, base, c_host = median(ours), median(base), median(c_host)
    print("shards                         %d" % shards)
    print("Kiv.ingest_raw (100 chars)     %12.0f calls/s" % ours)
    print("str.encode() (100 chars)       %12.0f calls/s" % base)
    print("kiv_ingest_raw from C          %12.0f calls/s" % c_host)
    print("events ingested / dropped      %d / %d" % (stats.events_ingested, stats.events_dropped))
    # Baseline: str.encode() of the same str, the cheapest C call that copies its bytes; medians.
    print("RATIO python_ingest_raw %.3f" % (ours / base))
    # Baseline: kiv_ingest_raw of the same bytes from a C host, same library, same warm bus; medians.
    print("RATIO python_ingest_vs_c %.3f" % (ours / c_host))


if __name__ == "__main__":
    main()
