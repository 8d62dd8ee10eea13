// Liveness costs. (1) Time from cutting a link in the loopback fault relay to the failure
// callback, over 20 trials, against the bound three session time-outs plus one heartbeat
// interval: the ratio is bound / p95 (at least 1 when every detection is within the bound).
// (2) One heartbeat tick for 256 peers against the bare work it wraps: 256 heartbeat builds and
// two sends each, on the same runtime and socket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sodium.h>
#include <thread>
#include <vector>

#include "mesh/heartbeat_loop.hpp"
#include "mesh/node.hpp"
#include "support/fault_relay.hpp"
#include "support/mesh_join.hpp"
#include "support/rates.hpp"
#include "transport/failure_detector.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr int kTrials = 20;
constexpr int kRounds = 7;
constexpr std::size_t kPeers = 256;
constexpr auto kInterval = 20ms;
constexpr auto kSessionTimeout = 100ms;

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchfail", 2), "runtime");
    return rt;
}

mesh::MeshNodeConfig config() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    cfg.heartbeat_interval = kInterval;
    cfg.session_timeout = kSessionTimeout;
    return cfg;
}

std::shared_ptr<mesh::MeshNode> node() {
    return bench::make_node(*runtime(), config());
}

// One trial: A and B joined through a fresh relay, both started; once B's heartbeats reach A the
// link is cut both ways. Milliseconds from the cut to A's failure callback.
double detection_ms(int trial) {
    auto a = node(), b = node();
    test::FaultRelay relay(a->local_addr(), b->local_addr());
    bench::join(*runtime(), *a, *b, relay.port_for_a());
    auto failed_at = std::make_shared<std::atomic<std::int64_t>>(0);
    a->failure_detector->set_on_failure(std::make_shared<const std::function<void(std::uint64_t)>>(
        [failed_at](std::uint64_t) {
            failed_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
        }));
    bench::start(*runtime(), *a);
    bench::start(*runtime(), *b);
    const std::string step = "failure detection trial " + std::to_string(trial);
    const auto ready_by = std::chrono::steady_clock::now() + 10s;
    while (a->failure_detector->state(b->node_id)->heartbeat_count < 3) {
        if (std::chrono::steady_clock::now() > ready_by) bench::fail(step, "fewer than 3 heartbeats within 10 s");
        std::this_thread::sleep_for(1ms);
    }
    relay.cut_both();
    const auto cut = std::chrono::steady_clock::now();
    while (failed_at->load() == 0) {
        if (std::chrono::steady_clock::now() - cut > 10s) bench::fail(step, "no failure declared within 10 s of the cut");
        std::this_thread::sleep_for(1ms);
    }
    const auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(failed_at->load()));
    (void)runtime()->block_on(a->shutdown());
    (void)runtime()->block_on(b->shutdown());
    return std::chrono::duration<double, std::milli>(at - cut).count();
}

// A node with 256 peers behind one loopback sink that is never read (full-buffer drops are
// silent for UDP, so every send completes).
struct Crowd {
    std::shared_ptr<mesh::MeshNode> n = node();
    std::shared_ptr<transport::KivSocket> sink = bench::must(
        runtime()->block_on(
            transport::KivSocket::with_config({*transport::SocketAddr::parse("127.0.0.1:0"), 1 << 16, 1 << 16})),
        "sink UDP socket on 127.0.0.1");
    std::vector<std::shared_ptr<transport::KivSession>> sessions;

    Crowd() {
        for (std::size_t i = 0; i < kPeers; ++i) {
            transport::SessionKeys keys;
            randombytes_buf(keys.tx_key.data(), keys.tx_key.size());
            keys.session_id = i + 1;
            auto s = transport::KivSession::create(std::move(keys), sink->local_addr(), 8, false);
            n->peers->insert(i + 1, mesh::PeerEntry{sink->local_addr(), s, i + 1, {}});
            sessions.push_back(std::move(s));
        }
    }
};

Crowd& crowd() {
    static Crowd c;
    return c;
}

void BM_HeartbeatTick(benchmark::State& state) {
    auto& c = crowd();
    const mesh::HeartbeatLoop loop(*c.n);
    for (auto _ : state) {
        runtime()->block_on([](const mesh::HeartbeatLoop& l) -> rt::Task<void> {
            co_await mesh::heartbeat_tick(l, mesh::TickClock::now());
        }(loop));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeartbeatTick)->UseRealTime()->Repetitions(kRounds)->ReportAggregatesOnly(true);

void BM_BareHeartbeatSends(benchmark::State& state) {
    auto& c = crowd();
    const auto wave = c.n->proximity->next_pingwave().to_bytes();
    for (auto _ : state) {
        runtime()->block_on([](Crowd& cr, std::span<const std::uint8_t> w) -> rt::Task<void> {
            for (auto& s : cr.sessions) {
                const Bytes beat = s->build_heartbeat();
                (void)co_await cr.n->socket->send_to(beat.span(), cr.sink->local_addr());
                (void)co_await cr.n->socket->send_to(w, cr.sink->local_addr());
            }
        }(c, wave));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHeartbeatSends)->UseRealTime()->Repetitions(kRounds)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;

    std::vector<double> times;
    for (int i = 0; i < kTrials; ++i) times.push_back(detection_ms(i));
    std::sort(times.begin(), times.end());
    const double p95 = times[(times.size() * 95 + 99) / 100 - 1];
    const double bound = std::chrono::duration<double, std::milli>(3 * kSessionTimeout + kInterval).count();
    std::printf("failure detection over %d trials: min %.1f ms, median %.1f ms, p95 %.1f ms, bound %.1f ms\n", kTrials,
                times.front(), times[times.size() / 2], p95, bound);

    const double tick = reporter.rate("BM_HeartbeatTick/real_time");
    const double bare = reporter.rate("BM_BareHeartbeatSends/real_time");
    std::printf("256 peers: %.0f ticks/s, %.0f bare rounds/s\n", tick, bare);
    // Not a baseline: the detection bound (three session time-outs and a heartbeat interval) over
    // the 95th percentile of the measured detection times.
    std::printf("RATIO failure_detect_bound_over_p95 %.3f\n", p95 > 0 ? bound / p95 : 0.0);
    // Baseline: the tick's irreducible work, a heartbeat built and two sends per peer on the same
    // runtime and socket.
    std::printf("RATIO heartbeat_tick_vs_bare_sends %.3f\n", bare > 0 ? tick / bare : 0.0);
    std::fflush(stdout);
    std::_Exit(0);  // the static crowd and runtime need no orderly teardown here
}
