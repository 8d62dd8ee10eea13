// Stream data end to end between two started nodes on loopback, driven as the C entries drive them:
// one host thread sends a burst of events with one blocking send_on_stream call (run on that
// thread), then polls the receiving node's shard until every event came out. The baseline is the bare encrypted UDP pipe
// (support/bare_aead.hpp) moving the same events in the same bursts: seal + sendmmsg on the host
// thread, recvmmsg + open on a receiving thread, the host waiting for the count. Event sizes 64 B,
// 1 KiB and 8,108 B (one per packet); each burst stays below both receivers' socket buffers, so
// any loss is the receiver falling behind. Also a stream with a 64 KiB window, sent the way a host
// must send on it (one packet per call, retried while the window is full) to a host that polls all
// the time (the window's credit comes back as that host takes the events), against the unbounded
// stream; and a stream with a 1 KiB window to a receiving end without a window of its own, against
// the same to an end with a 1 KiB window.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sodium.h>
#include <thread>
#include <vector>

#include "mesh/node.hpp"
#include "mesh/packet_fill.hpp"
#include "support/bare_aead.hpp"
#include "support/rates.hpp"
#include "support/mesh_join.hpp"
#include "support/runtime.hpp"

using namespace kiv;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBuffer = 4 << 20;  // both ends' kernel buffers, mesh and bare alike
struct Shape {
    const char* name;
    std::size_t size, burst;  // event size, events per burst
};
// Bursts of about half a megabyte: below the receivers' buffers.
constexpr Shape kShapes[] = {{"64b", 64, 4096}, {"1k", 1024, 512}, {"8k", 8108, 64}};
constexpr auto kDrainBound = std::chrono::seconds(2);  // a burst not complete by then counts as lost

struct Loss {
    std::uint64_t sent = 0, lost = 0;
};
Loss g_mesh_loss[3], g_bare_loss[3];

std::shared_ptr<rt::Runtime> runtime() { return bench::runtime("kvbstream"); }

std::shared_ptr<mesh::MeshNode> make_node() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    cfg.recv_buffer_size = cfg.send_buffer_size = kBuffer;
    return bench::make_node(*runtime(), cfg);
}

struct Pair {
    std::shared_ptr<mesh::MeshNode> a = make_node(), b = make_node();
    std::uint64_t next_stream = 4;  // shard 0 of the default 4, a fresh stream per benchmark run
    Pair() {
        bench::join_and_start(*runtime(), *a, *b);
    }
    // A fresh stream from a to b with `window` at a and `receiving_window` at b (a stream made by
    // its first packet would have the default window).
    mesh::StreamHandle open(std::uint32_t window, std::uint32_t receiving_window) {
        const std::uint64_t id = next_stream;
        next_stream += 4;
        bench::must(b->open_stream(a->node_id, id, mesh::StreamConfig{receiving_window, 1, false}),
                    "receiving end of a stream");
        return bench::must(a->open_stream(b->node_id, id, mesh::StreamConfig{window, 1, false}), "stream");
    }
    mesh::StreamHandle open(std::uint32_t window) { return open(window, window); }
};

Pair& pair() {
    static Pair p;
    return p;
}

std::vector<Bytes> events_of(const Shape& s) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < s.burst; ++i) out.push_back(Bytes::from_vector(std::vector<std::uint8_t>(s.size, 0x41)));
    return out;
}

// Polls the receiver's shard 0 as a host does until `n` events came out or the bound passed;
// the number that came.
std::size_t drain(mesh::MeshNode& b, std::size_t n) {
    std::size_t got = 0;
    const auto end = Clock::now() + kDrainBound;
    while (got < n && Clock::now() < end) {
        auto r = b.poll_shard_now(0, 4096);
        got += r.events.size();
        benchmark::DoNotOptimize(r);
    }
    return got;
}

// The events in one-packet groups: a windowed send that meets a full window is retried whole,
// so a host sends one packet per call and nothing goes out twice.
std::vector<std::vector<Bytes>> packet_groups(const std::vector<Bytes>& events) {
    std::vector<std::vector<Bytes>> out;
    mesh::PacketFill fill;
    for (const Bytes& e : events) {
        if (fill.full_for(e)) {
            out.emplace_back(fill.events().begin(), fill.events().end());
            fill.clear();
        }
        fill.add(e);
    }
    if (!fill.empty()) out.emplace_back(fill.events().begin(), fill.events().end());
    return out;
}

void BM_Stream(benchmark::State& state) {
    const std::size_t si = static_cast<std::size_t>(state.range(0));
    const Shape& s = kShapes[si];
    auto& p = pair();
    const auto h = p.open(0);
    const auto events = events_of(s);
    Loss& loss = g_mesh_loss[si];
    for (auto _ : state) {
        if (!runtime()->run_on_caller(p.a->send_on_stream(h, events))) {
            state.SkipWithError("send failed");
            break;
        }
        loss.sent += s.burst;
        loss.lost += s.burst - drain(*p.b, s.burst);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.burst));
}
BENCHMARK(BM_Stream)->DenseRange(0, 2)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

// At most `n` events a packet.
std::vector<std::vector<Bytes>> groups_of(const std::vector<Bytes>& events, std::size_t n) {
    std::vector<std::vector<Bytes>> out;
    for (std::size_t i = 0; i < events.size(); i += n) {
        out.emplace_back(events.begin() + static_cast<std::ptrdiff_t>(i),
                         events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), i + n)));
    }
    return out;
}

void run_windowed(benchmark::State& state, const Shape& s, const mesh::StreamHandle& h,
                  const std::vector<std::vector<Bytes>>& groups) {
    auto& p = pair();
    // The receiving host polls all the time on a thread of its own: credit comes back as it takes
    // the events, so a burst larger than the window gets through only while it polls.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> got{0};
    std::thread host([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            auto r = p.b->poll_shard_now(0, 4096);
            if (!r.events.empty()) got.fetch_add(r.events.size(), std::memory_order_release);
            benchmark::DoNotOptimize(r);
        }
    });
    std::uint64_t want = 0;
    for (auto _ : state) {
        for (const auto& g : groups) {
            if (!runtime()->run_on_caller(p.a->send_with_retry(h, g, 100000))) {
                state.SkipWithError("send failed");
                break;
            }
        }
        want += s.burst;
        for (const auto end = Clock::now() + kDrainBound; got.load(std::memory_order_acquire) < want && Clock::now() < end;) {
        }
        if (got.load(std::memory_order_acquire) < want) {
            state.SkipWithError("events lost");
            break;
        }
    }
    stop = true;
    host.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.burst));
}

void BM_StreamWindowed(benchmark::State& state) {
    const Shape& s = kShapes[1];
    run_windowed(state, s, pair().open(mesh::DEFAULT_STREAM_WINDOW_BYTES), packet_groups(events_of(s)));
}
BENCHMARK(BM_StreamWindowed)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

// A sender whose window (1 KiB, 12 events of 64 B a packet) is far under a sixteenth of the
// default, to a receiving end without a window of its own (0) and to one with the same 1 KiB.
void BM_StreamSmallWindow(benchmark::State& state) {
    const Shape& s = kShapes[0];
    const std::uint32_t receiving_window = state.range(0) != 0 ? 1024 : 0;
    run_windowed(state, s, pair().open(1024, receiving_window), groups_of(events_of(s), 12));
}
BENCHMARK(BM_StreamSmallWindow)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

struct CountEvents {
    void operator()(std::span<const std::uint8_t> e) const { benchmark::DoNotOptimize(e.data()); }
};

struct Bare {
    bench::BareKey key = bench::bare_key();
    bench::BareAeadReceiver<CountEvents> rx{kBuffer, key, {}};
    bench::BareAeadSender tx{kBuffer, key};
};

void BM_BareAeadUdp(benchmark::State& state) {
    const std::size_t si = static_cast<std::size_t>(state.range(0));
    const Shape& s = kShapes[si];
    static Bare bare;
    const auto events = events_of(s);
    Loss& loss = g_bare_loss[si];
    for (auto _ : state) {
        const std::uint64_t target = bare.rx.events() + s.burst;
        bare.tx.send(events, bare.rx.addr());
        const auto end = Clock::now() + kDrainBound;
        while (bare.rx.events() < target && Clock::now() < end) {
        }
        loss.sent += s.burst;
        loss.lost += target - std::min(target, bare.rx.events());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.burst));
}
BENCHMARK(BM_BareAeadUdp)->DenseRange(0, 2)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    pair();  // joined and started before anything is timed
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    for (std::size_t i = 0; i < 3; ++i) {
        std::printf("%s events: stream lost %llu of %llu, bare lost %llu of %llu\n", kShapes[i].name,
                    static_cast<unsigned long long>(g_mesh_loss[i].lost),
                    static_cast<unsigned long long>(g_mesh_loss[i].sent),
                    static_cast<unsigned long long>(g_bare_loss[i].lost),
                    static_cast<unsigned long long>(g_bare_loss[i].sent));
    }
    std::vector<kiv::bench::Comparison> cs;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string arg = "/" + std::to_string(i) + "/real_time";
        // Baseline: the bare sealed-UDP pipe with the same events in the same bursts.
        cs.push_back({std::string("stream_vs_bare_aead_udp_") + kShapes[i].name, "BM_Stream" + arg, "BM_BareAeadUdp" + arg});
    }
    // Baseline: the unbounded stream with the same 1 KiB events sent in one call per burst.
    cs.push_back({"stream_window64k_vs_unbounded_1k", "BM_StreamWindowed/real_time", "BM_Stream/1/real_time"});
    // Baseline: the same 1 KiB window to a receiving end with a window of its own of 1 KiB, whose
    // every poll grants at once (a sixteenth of its window is under a packet).
    cs.push_back({"stream_window1k_to_end_without_window_vs_own", "BM_StreamSmallWindow/0/real_time",
                  "BM_StreamSmallWindow/1/real_time"});
    kiv::bench::print_ratios(reporter, cs);
    std::fflush(stdout);
    std::_Exit(0);  // the static nodes and runtime need no orderly teardown here
}
