#!/usr/bin/python3
"""KivMesh traffic from Python against the same traffic through the C mesh entries, driven by C
programs that this script compiles against the build tree's libkiv.so and runs in the same run,
their rounds alternating with ours; medians of the rounds are compared.

- push/poll: one 100-byte event sent with `push_to`, then `poll` on the receiving node until it is
  there; round trips per second. Baseline: `kiv_mesh_send` of one 100-byte payload on stream 0,
  then `kiv_mesh_recv_shard` until it is there.
- stream send: `send_on_stream` of 16 payloads of 1 KiB on an unbounded stream to a peer that was
  joined but never started (its socket drops what it cannot hold, so nothing piles up); calls per
  second. Baseline: `kiv_mesh_send` of the same list.
- publish: `publish` of a 64-byte payload to two started subscribers (failures collected, never
  raised); calls per second. Baseline: `kiv_mesh_publish` of the same, when libkiv.so exports it.
- announce: `announce_capabilities` of a typical capability dict (two GPUs, three models, ten tags)
  on a node without peers, so the broadcast never sends; calls per second. Baseline:
  `kiv_mesh_announce_capabilities` of the same set as JSON.

Run with the module on the path, e.g.
    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_mesh.py
Without PYTHONPATH the usual build trees of this checkout are tried. The last lines are
"RATIO py_mesh_push_poll_vs_c <ours / baseline>", "RATIO py_stream_send_vs_c <ours / baseline>",
"RATIO py_publish_vs_c <ours / baseline>" and "RATIO py_announce_vs_c <ours / baseline>" (each C-entry
baseline only when libkiv.so has it).
"""

import ctypes
import json
import os
import threading
import time

from pybench import CLoop, build_tree, import_module, median

PSK = "ab" * 32

CAPS = {
    "hardware": {
        "cpu_cores": 32, "cpu_threads": 64, "memory_mb": 262144,
        "gpu": {"vendor": "nvidia", "model": "h100", "vram_mb": 81920, "compute_units": 132,
                "tensor_cores": 528, "fp16_tflops_x10": 9890},
        "additional_gpus": [{"vendor": "nvidia", "model": "h100", "vram_mb": 81920, "compute_units": 132,
                             "tensor_cores": 528, "fp16_tflops_x10": 9890}],
        "storage_mb": 4000000, "network_mbps": 100000,
    },
    "software": {"os": "linux", "os_version": "6.1", "runtimes": [["python", "3.11"]],
                 "frameworks": [["torch", "2.3"], ["vllm", "0.5"]], "cuda_version": "12.4"},
    "models": [
        {"model_id": "llama-3-70b", "family": "llama", "parameters_b_x10": 700, "context_length": 8192,
         "quantization": "fp16", "modalities": ["text"], "tokens_per_sec": 40, "loaded": True},
        {"model_id": "llava-13b", "family": "llava", "parameters_b_x10": 130, "context_length": 4096,
         "modalities": ["text", "image"], "tokens_per_sec": 80, "loaded": True},
        {"model_id": "coder-7b", "family": "coder", "parameters_b_x10": 70, "context_length": 16384,
         "modalities": ["text", "code"], "tokens_per_sec": 120, "loaded": False},
    ],
    "tags": ["gpu", "inference", "zone:eu", "tier:gold", "h100", "fast", "batch", "llm", "vision", "code"],
    "limits": {"max_concurrent_requests": 16, "max_tokens_per_request": 8192, "rate_limit_rpm": 600},
}

MESH_HELPERS = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#define CHECK(x) do { if ((x) != 0) { fprintf(stderr, "failed: %s\n", #x); exit(3); } } while (0)

/* A loopback UDP port that was free a moment ago. */
static int free_port(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr*)&a, &len) != 0)
        exit(4);
    close(fd);
    return ntohs(a.sin_port);
}

static KivMeshHandle* node(int port) {
    char cfg[256];
    snprintf(cfg, sizeof cfg, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"%s\",\"num_shards\":1}", port,
             "abababababababababababababababababababababababababababababababab");
    KivMeshHandle* m = NULL;
    CHECK(kiv_mesh_new(cfg, &m));
    return m;
}

struct accept_arg { KivMeshHandle* responder; uint64_t initiator; };

static void* run_accept(void* p) {
    struct accept_arg* a = p;
    char* addr = NULL;
    size_t len = 0;
    CHECK(kiv_mesh_accept(a->responder, a->initiator, &addr, &len));
    kiv_free_string(addr);
    return NULL;
}

static void join(KivMeshHandle* responder, int port, KivMeshHandle* initiator) {
    struct accept_arg arg = {responder, kiv_mesh_node_id(initiator)};
    pthread_t t;
    pthread_create(&t, NULL, run_accept, &arg);
    char* key = NULL;
    size_t len = 0;
    CHECK(kiv_mesh_public_key_hex(responder, &key, &len));
    char addr[64];
    snprintf(addr, sizeof addr, "127.0.0.1:%d", port);
    CHECK(kiv_mesh_connect(initiator, addr, key, kiv_mesh_node_id(responder)));
    kiv_free_string(key);
    pthread_join(t, NULL);
}

"""

C_LOOP = MESH_HELPERS + r"""
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const long trips = atol(argv[1]), sends = atol(argv[2]);
    const int port_a = free_port(), port_c = free_port();
    KivMeshHandle* a = node(port_a); /* started receiver */
    KivMeshHandle* b = node(0);      /* sender */
    KivMeshHandle* c = node(port_c); /* joined, never started */
    join(a, port_a, b);
    join(c, port_c, b);
    CHECK(kiv_mesh_start(a));
    CHECK(kiv_mesh_start(b));

    KivStreamHandle* to_a = NULL;
    KivStreamHandle* to_c = NULL;
    const char* unbounded = "{\"window_bytes\":0}";
    CHECK(kiv_mesh_open_stream(b, kiv_mesh_node_id(a), 0, unbounded, &to_a));
    CHECK(kiv_mesh_open_stream(b, kiv_mesh_node_id(c), 1, unbounded, &to_c));

    uint8_t small[100];
    memset(small, 'x', sizeof small);
    const uint8_t* one[1] = {small};
    size_t one_len[1] = {sizeof small};
    static uint8_t kib[16][1024];
    const uint8_t* many[16];
    size_t many_len[16];
    for (int i = 0; i < 16; i++) { memset(kib[i], 'k', 1024); many[i] = kib[i]; many_len[i] = 1024; }

    while (next_round()) {
        double t = now();
        for (long i = 0; i < trips; i++) {
            CHECK(kiv_mesh_send(to_a, one, one_len, 1, b));
            for (;;) {
                char* out = NULL;
                size_t len = 0;
                CHECK(kiv_mesh_recv_shard(a, 0, 1, &out, &len));
                const int got = len > 2;
                kiv_free_string(out);
                if (got) break;
            }
        }
        const double trip = trips / (now() - t);
        t = now();
        for (long i = 0; i < sends; i++) CHECK(kiv_mesh_send(to_c, many, many_len, 16, b));
        printf("%f %f\n", trip, sends / (now() - t));
        fflush(stdout);
    }
    kiv_mesh_stream_free(to_a);
    kiv_mesh_stream_free(to_c);
    kiv_mesh_shutdown(a);
    kiv_mesh_shutdown(b);
    kiv_mesh_shutdown(c);
    kiv_mesh_free(a);
    kiv_mesh_free(b);
    kiv_mesh_free(c);
    return 0;
}
"""

ANNOUNCE_LOOP = r"""
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* caps = argv[1];
    const long calls = atol(argv[2]);
    KivMeshHandle* mesh = NULL;
    if (kiv_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":"
                     "\"abababababababababababababababababababababababababababababababab\"}", &mesh) != 0)
        return 3;
    while (next_round()) {
        double t = now();
        for (long i = 0; i < calls; i++)
            if (kiv_mesh_announce_capabilities(mesh, caps) != 0) return 4;
        printf("%f\n", calls / (now() - t));
        fflush(stdout);
    }
    kiv_mesh_shutdown(mesh);
    kiv_mesh_free(mesh);
    return 0;
}
"""


PUBLISH_LOOP = MESH_HELPERS + r"""
int32_t kiv_mesh_register_channel(KivMeshHandle* mesh, const char* config_json);
int32_t kiv_mesh_subscribe_channel(KivMeshHandle* mesh, uint64_t publisher_node_id, const char* channel);
int32_t kiv_mesh_publish(KivMeshHandle* mesh, const char* channel, const uint8_t* payload, size_t payload_len,
                         const char* options_json, char** out, size_t* out_len);

/* Takes everything out of the node's shard 0. */
static void drain(KivMeshHandle* m) {
    for (;;) {
        char* out = NULL;
        size_t len = 0;
        CHECK(kiv_mesh_recv_shard(m, 0, 100000, &out, &len));
        kiv_free_string(out);
        if (len <= 2) return;
    }
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const long calls = atol(argv[1]);
    const int port_p = free_port();
    KivMeshHandle* p = node(port_p);
    KivMeshHandle* s[2] = {node(0), node(0)};
    for (int i = 0; i < 2; i++) join(p, port_p, s[i]);
    CHECK(kiv_mesh_start(p));
    for (int i = 0; i < 2; i++) CHECK(kiv_mesh_start(s[i]));
    CHECK(kiv_mesh_register_channel(p, "{\"name\":\"bench/publish\"}"));
    for (int i = 0; i < 2; i++) CHECK(kiv_mesh_subscribe_channel(s[i], kiv_mesh_node_id(p), "bench/publish"));
    uint8_t payload[64];
    memset(payload, 'p', sizeof payload);
    while (next_round()) {
        double t = now();
        for (long i = 0; i < calls; i++) {
            char* out = NULL;
            size_t len = 0;
            CHECK(kiv_mesh_publish(p, "bench/publish", payload, sizeof payload, "{\"on_failure\":\"collect\"}",
                                   &out, &len));
            kiv_free_string(out);
        }
        printf("%f\n", calls / (now() - t));
        fflush(stdout);
        for (int i = 0; i < 2; i++) drain(s[i]);
    }
    kiv_mesh_shutdown(p);
    for (int i = 0; i < 2; i++) { kiv_mesh_shutdown(s[i]); kiv_mesh_free(s[i]); }
    kiv_mesh_free(p);
    return 0;
}
"""


def addr_of(node):
    return repr(node).split("addr=")[1].split(",")[0]


def join(responder, initiator):
    t = threading.Thread(target=responder.accept, args=(initiator.node_id,))
    t.start()
    initiator.connect(addr_of(responder), responder.public_key, responder.node_id)
    t.join()


class PythonNodes:
    """The same three nodes and traffic through KivMesh."""

    def __init__(self, _kiv):
        self.a = _kiv.KivMesh("127.0.0.1:0", PSK, num_shards=1)  # started receiver
        self.b = _kiv.KivMesh("127.0.0.1:0", PSK, num_shards=1)  # sender
        self.c = _kiv.KivMesh("127.0.0.1:0", PSK, num_shards=1)  # joined, never started
        join(self.a, self.b)
        join(self.c, self.b)
        self.a.start()
        self.b.start()
        self.to_c = self.b.open_stream(self.c.node_id, 1, window_bytes=0)

    def rates(self, trips, sends):
        push, poll, send = self.b.push_to, self.a.poll, self.b.send_on_stream
        to_a, event = addr_of(self.a), "x" * 100
        to_c, payloads = self.to_c, [b"k" * 1024] * 16
        start = time.perf_counter()
        for _ in range(trips):
            push(to_a, event)
            while not poll(1):
                pass
        trip = trips / (time.perf_counter() - start)
        start = time.perf_counter()
        for _ in range(sends):
            send(to_c, payloads)
        return trip, sends / (time.perf_counter() - start)

    def close(self):
        for n in (self.a, self.b, self.c):
            n.shutdown()


def alternate(rounds, ours, base):
    """Runs `rounds` rounds of both sides, which goes first alternating; the medians (ours, base)."""
    a, b = [], []
    for r in range(rounds):
        if r % 2:
            b.append(base())
        a.append(ours())
        if not r % 2:
            b.append(base())
    return median(a), median(b)


def announce_rates(_kiv, tree, calls, rounds):
    """Medians of announce_capabilities calls/s and of kiv_mesh_announce_capabilities in a C loop."""
    with _kiv.KivMesh("127.0.0.1:0", PSK) as node, \
            CLoop("python_mesh", ANNOUNCE_LOOP, tree, [json.dumps(CAPS), calls]) as c_loop:
        announce = node.announce_capabilities
        for _ in range(calls // 10):  # warm up
            announce(CAPS)

        def ours():
            start = time.perf_counter()
            for _ in range(calls):
                announce(CAPS)
            return calls / (time.perf_counter() - start)

        rates = alternate(rounds, ours, lambda: c_loop.round()[0])
        assert node.find_nodes({"require_tags": ["h100"]}) == [node.node_id]
    return rates


def has_c_entry(tree, name):
    try:
        return hasattr(ctypes.CDLL(os.path.join(tree, "libkiv.so")), name)
    except OSError:
        return False


def publish_rates(_kiv, tree, calls, rounds):
    """Medians of publishes/s of a 64-byte payload to two started subscribers, from Python and from a
    C loop doing the same through kiv_mesh_publish."""
    p = _kiv.KivMesh("127.0.0.1:0", PSK)
    subs = [_kiv.KivMesh("127.0.0.1:0", PSK, num_shards=1) for _ in range(2)]
    try:
        for s in subs:
            join(p, s)
        for n in (p, *subs):
            n.start()
        p.register_channel("bench/publish")
        for s in subs:
            s.subscribe_channel(p.node_id, "bench/publish")
        publish, payload = p.publish, b"p" * 64

        def ours():
            start = time.perf_counter()
            for _ in range(calls):
                publish("bench/publish", payload, on_failure="collect")
            r = calls / (time.perf_counter() - start)
            for s in subs:
                while s.poll(100000):
                    pass
            return r

        with CLoop("python_mesh", PUBLISH_LOOP, tree, [calls], libs=("pthread",)) as c_loop:
            return alternate(rounds, ours, lambda: c_loop.round()[0])
    finally:
        for n in (p, *subs):
            n.shutdown()


def main():
    _kiv = import_module("python_mesh")
    tree = build_tree(_kiv)
    trips = int(os.environ.get("KIV_BENCH_TRIPS", "5000"))
    sends = int(os.environ.get("KIV_BENCH_SENDS", "5000"))
    rounds = int(os.environ.get("KIV_BENCH_ROUNDS", "7"))

    # Rounds alternate between the two sides (which goes first alternates too), so a change of load
    # on the machine reaches both; medians.
    nodes = PythonNodes(_kiv)
    ours_trip, ours_send, c_trip, c_send = [], [], [], []
    try:
        with CLoop("python_mesh", C_LOOP, tree, [trips, sends], libs=("pthread",)) as program:
            for r in range(rounds):
                c = program.round() if r % 2 else None
                trip, send = nodes.rates(trips, sends)
                ours_trip.append(trip)
                ours_send.append(send)
                c = c or program.round()
                c_trip.append(c[0])
                c_send.append(c[1])
    finally:
        nodes.close()
    ours_trip, ours_send, c_trip, c_send = map(median, (ours_trip, ours_send, c_trip, c_send))

    print("push_to + poll 100 B (Python)        %12.0f round trips/s" % ours_trip)
    print("kiv_mesh_send + recv_shard (C)       %12.0f round trips/s" % c_trip)
    print("send_on_stream 16 x 1 KiB (Python)   %12.0f calls/s" % ours_send)
    print("kiv_mesh_send 16 x 1 KiB (C)         %12.0f calls/s" % c_send)

    publishes = int(os.environ.get("KIV_BENCH_PUBLISHES", "5000"))
    c_pub = None
    if has_c_entry(tree, "kiv_mesh_publish"):
        ours_publish, c_pub = publish_rates(_kiv, tree, publishes, rounds)
        print("publish 64 B to 2 (Python)           %12.0f calls/s" % ours_publish)
        print("kiv_mesh_publish 64 B to 2 (C)       %12.0f calls/s" % c_pub)
    else:
        print("kiv_mesh_publish is not in libkiv.so: no C baseline, no RATIO py_publish_vs_c")

    announces = int(os.environ.get("KIV_BENCH_ANNOUNCES", "5000"))
    ours_announce, c_ann = announce_rates(_kiv, tree, announces, rounds)
    print("announce_capabilities (Python)       %12.0f calls/s" % ours_announce)
    print("kiv_mesh_announce_capabilities (C)   %12.0f calls/s" % c_ann)

    # Each baseline: the same traffic through the C entries from a C program on the same library,
    # rounds interleaved with ours, medians.
    print("RATIO py_mesh_push_poll_vs_c %.3f" % (ours_trip / c_trip))
    print("RATIO py_stream_send_vs_c %.3f" % (ours_send / c_send))
    if c_pub:
        print("RATIO py_publish_vs_c %.3f" % (ours_publish / c_pub))
    print("RATIO py_announce_vs_c %.3f" % (ours_announce / c_ann))


if __name__ == "__main__":
    main()
