// Stream data between two started nodes on loopback through the C entries (kiv_mesh_send of 16
// payloads of 1 KiB, then kiv_mesh_recv_shard on the receiver until all 16 came out, as JSON with
// base64 payloads) against the same exchange on MeshNode directly (send_on_stream, then
// poll_shard) run from the host thread through a runtime of the same shape, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kiv.h"
#include "mesh/node.hpp"
#include "support/c_mesh.hpp"
#include "support/libkiv.hpp"
#include "support/mesh_join.hpp"
#include "support/rates.hpp"
#include "support/runtime.hpp"

using namespace kiv;

namespace {

constexpr std::size_t kPayloads = 16;
constexpr std::size_t kPayloadSize = 1024;
constexpr std::uint64_t kStream = 1;
constexpr std::uint16_t kShard = 1;  // stream 1 of 4 shards

// Counts the events of one recv_shard text.
std::size_t count_events(const char* text) {
    // Moving p one character past each match lets strstr find the next one, so a text holding two
    // events gives 2 and one with none gives 0. It relies on every event object opening with
    // exactly these characters. Payloads can't add false matches, since base64 text has no braces
    // or quotes.
    std::size_t n = 0;
    for (const char* p = text; (p = std::strstr(p, "{\"id\":")) != nullptr; ++p) ++n;
    return n;
}

// Initializers run in declaration order, so lib has to stay the first member: every entry pointer
// below is looked up in it.
struct CApi {
    void* lib = bench::open_libkiv();
// Each member takes the name of its C function and hides it inside the struct, so calls in setup
// go through the loaded library. The leading :: still reaches the global declaration for the type.
#define KIV_ENTRY(name) decltype(&::name) name = bench::entry<decltype(&::name)>(lib, #name)
    KIV_ENTRY(kiv_mesh_new);
    KIV_ENTRY(kiv_mesh_node_id);
    KIV_ENTRY(kiv_mesh_public_key_hex);
    KIV_ENTRY(kiv_mesh_connect);
    KIV_ENTRY(kiv_mesh_accept);
    KIV_ENTRY(kiv_mesh_start);
    KIV_ENTRY(kiv_mesh_open_stream);
    KIV_ENTRY(kiv_mesh_send);
    KIV_ENTRY(kiv_mesh_recv_shard);
    KIV_ENTRY(kiv_free_string);
#undef KIV_ENTRY
    KivMeshHandle* a = nullptr;
    KivMeshHandle* b = nullptr;
    KivStreamHandle* stream = nullptr;

    // The order matters: the stream is opened from a towards b's node id, so both nodes must
    // exist, be joined and be started first.
    void setup() {
        std::string addr_a, addr_b;
        a = bench::c_node(*this, addr_a);
        b = bench::c_node(*this, addr_b);
        bench::c_join(*this, a, b, addr_b);
        for (auto* n : {a, b}) {
            if (const std::int32_t code = kiv_mesh_start(n); code != KIV_OK)
                bench::fail("kiv_mesh_start", "returned " + std::to_string(code));
        }
        if (const std::int32_t code = kiv_mesh_open_stream(a, kiv_mesh_node_id(b), kStream, R"({"window_bytes":0})", &stream);
            code != KIV_OK)
            bench::fail("kiv_mesh_open_stream", "returned " + std::to_string(code));
    }
};

CApi& c_api() {
    static CApi api = [] {
        CApi c;
        c.setup();
        return c;
    }();
    return api;
}

// The runtime is declared before the nodes because node() already uses it in the constructor's
// initializer list. Destruction runs in reverse, so the nodes' pointers are dropped before the
// runtime's.
struct Direct {
    std::shared_ptr<rt::Runtime> runtime = bench::runtime("kvbenchffimesh");
    std::shared_ptr<mesh::MeshNode> a, b;
    mesh::StreamHandle stream;

    std::shared_ptr<mesh::MeshNode> node() {
        // Port 0 lets the system pick a free port, so the two nodes don't collide.
        mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
        return bench::make_node(*runtime, cfg);
    }

    Direct() : a(node()), b(node()) {
        bench::join_and_start(*runtime, *a, *b);
        stream = bench::must(a->open_stream(b->node_id, kStream, mesh::StreamConfig{0, 1, false}), "stream");
    }
};

Direct& direct() {
    static Direct d;
    return d;
}

void BM_CSendRecv(benchmark::State& state) {
    auto& c = c_api();
    std::vector<std::vector<std::uint8_t>> bodies(kPayloads, std::vector<std::uint8_t>(kPayloadSize, 0x41));
    // These pointers refer into bodies, which must not be resized or modified while the loop runs.
    // The same buffers serve every iteration.
    std::vector<const std::uint8_t*> ptrs;
    std::vector<std::size_t> lens(kPayloads, kPayloadSize);
    for (auto& body : bodies) ptrs.push_back(body.data());
    for (auto _ : state) {
        if (c.kiv_mesh_send(c.stream, ptrs.data(), lens.data(), kPayloads, c.a) != KIV_OK) {
            state.SkipWithError("kiv_mesh_send failed");
            break;
        }
        std::size_t got = 0;
        // Idle counts polls in a row without events, so a lost payload ends the loop instead of
        // hanging it. Polls yielding 10 and then 6 events bring got to 16 and stop it.
        for (std::size_t idle = 0; got < kPayloads && idle < 2'000'000; ++idle) {
            char* text = nullptr;
            std::size_t len = 0;
            if (c.kiv_mesh_recv_shard(c.b, kShard, 4096, &text, &len) != KIV_OK) break;
            const std::size_t n = count_events(text);
            if (n > 0) idle = 0;
            got += n;
            benchmark::DoNotOptimize(text);
            // The text belongs to the library's allocator, so it goes back through the library's
            // own release entry, after the events in it were counted.
            c.kiv_free_string(text);
        }
        // Inequality also catches a surplus: 17 events fail the run just as 15 do.
        if (got != kPayloads) state.SkipWithError("events lost");
    }
    // Items are payloads, not round trips: 1,000 iterations count as 16,000 items.
    state.SetItemsProcessed(state.iterations() * kPayloads);
}
// Wall time is used because runtime threads do part of the work, which the calling thread's
// processor time would miss. It also adds the /real_time suffix that main looks up.
BENCHMARK(BM_CSendRecv)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

void BM_DirectSendRecv(benchmark::State& state) {
    auto& d = direct();
    for (auto _ : state) {
        std::vector<Bytes> events;
        events.reserve(kPayloads);
        // The send consumes its events, so new payloads are built for each iteration, inside the
        // timed loop.
        for (std::size_t i = 0; i < kPayloads; ++i)
            events.push_back(Bytes::from_vector(std::vector<std::uint8_t>(kPayloadSize, 0x41)));
        if (!d.runtime->block_on(d.a->send_on_stream(d.stream, std::move(events)))) {
            state.SkipWithError("send_on_stream failed");
            break;
        }
        std::size_t got = 0;
        for (std::size_t idle = 0; got < kPayloads && idle < 2'000'000; ++idle) {
            // Each poll is its own block_on, so the host thread enters the runtime once per poll.
            auto r = d.runtime->block_on(d.b->poll_shard(kShard, std::nullopt, 4096));
            if (!r->events.empty()) idle = 0;
            got += r->events.size();
            benchmark::DoNotOptimize(r);
        }
        if (got != kPayloads) state.SkipWithError("events lost");
    }
    state.SetItemsProcessed(state.iterations() * kPayloads);
}
BENCHMARK(BM_DirectSendRecv)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    c_api();  // both pairs joined and started before timing starts
    direct();
    kiv::bench::RateReporter reporter;
    // On failure the program exits with 1 before any ratio is printed.
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // Baseline: MeshNode::send_on_stream and poll_shard called directly from the host thread on a
    // runtime of the same shape, no JSON or base64; repetitions interleaved, medians.
    kiv::bench::print_ratios(reporter,
                             {{"ffi_mesh_send_recv", "BM_CSendRecv/real_time", "BM_DirectSendRecv/real_time"}});
    return 0;
}
