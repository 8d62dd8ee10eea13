// Route lookups and heartbeats on 10,000 nodes. Lookup: RoutingTable::lookup (with the mesh's
// 90 s route-age limit, so the clock is read) against std::unordered_map::find without locking on
// one thread, and against one unordered_map behind a std::shared_mutex on four threads. Heartbeats:
// FailureDetector::heartbeat on four threads, each for its own quarter of the nodes, against the same
// map updated under one std::mutex.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/rates.hpp"
#include "transport/failure_detector.hpp"
#include "transport/routing_table.hpp"

using namespace kiv::transport;

namespace {

constexpr std::size_t kNodes = 10000;

struct World {
    std::vector<std::uint64_t> ids;
    std::vector<SocketAddr> hops;
    RoutingTable table{1};
    RoutingTable unlimited{1};
    std::unordered_map<std::uint64_t, RouteEntry> plain;
    std::shared_mutex plain_mu;
    FailureDetector detector{FailureDetectorConfig{}};
    std::unordered_map<std::uint64_t, NodeState> nodes;
    std::mutex nodes_mu;

    World() {
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < kNodes; ++i) {
            ids.push_back(rng());
            hops.push_back(*SocketAddr::parse("127.0.0.1:" + std::to_string(10000 + i % 50000)));
        }
        table.set_max_route_age(std::chrono::nanoseconds(std::chrono::seconds(90)).count());
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kNodes; ++i) {
            table.add_route(ids[i], hops[i]);
            unlimited.add_route(ids[i], hops[i]);
            plain.emplace(ids[i], RouteEntry{hops[i], 1, true, now});
            detector.heartbeat(ids[i], hops[i]);
            nodes.emplace(ids[i], NodeState{now, now, hops[i], 0, NodeStatus::Healthy, 1});
        }
        // Visit the keys in a scattered order, the same for every contender.
        std::shuffle(ids.begin(), ids.end(), rng);
    }
};

World& world() {
    static World w;
    return w;
}

// Each thread starts at its own place in the key order.
std::size_t start_of(const benchmark::State& state) { return state.thread_index() * (kNodes / 4); }

void BM_TableLookup(benchmark::State& state) {
    auto& w = world();
    std::size_t i = start_of(state);
    for (auto _ : state) {
        auto r = w.table.lookup(w.ids[i]);
        benchmark::DoNotOptimize(r);
        if (++i == kNodes) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TableLookupNoAgeLimit(benchmark::State& state) {
    auto& w = world();
    std::size_t i = start_of(state);
    for (auto _ : state) {
        auto r = w.unlimited.lookup(w.ids[i]);
        benchmark::DoNotOptimize(r);
        if (++i == kNodes) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

std::optional<SocketAddr> plain_find(const std::unordered_map<std::uint64_t, RouteEntry>& m, std::uint64_t id) {
    auto it = m.find(id);
    if (it == m.end() || !it->second.active) return std::nullopt;
    return it->second.next_hop;
}

void BM_MapFind(benchmark::State& state) {
    auto& w = world();
    std::size_t i = start_of(state);
    for (auto _ : state) {
        auto r = plain_find(w.plain, w.ids[i]);
        benchmark::DoNotOptimize(r);
        if (++i == kNodes) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SharedMutexMapFind(benchmark::State& state) {
    auto& w = world();
    std::size_t i = start_of(state);
    for (auto _ : state) {
        std::optional<SocketAddr> r;
        {
            std::shared_lock lk(w.plain_mu);
            r = plain_find(w.plain, w.ids[i]);
        }
        benchmark::DoNotOptimize(r);
        if (++i == kNodes) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Heartbeats: each thread speaks for its own quarter of the nodes, as each peer's heartbeats arrive
// through one path.
struct Quarter {
    std::size_t begin, end;
    explicit Quarter(const benchmark::State& s)
        : begin(s.thread_index() * kNodes / s.threads()), end((s.thread_index() + 1) * kNodes / s.threads()) {}
};

void BM_DetectorHeartbeat(benchmark::State& state) {
    auto& w = world();
    const Quarter q(state);
    std::size_t i = q.begin;
    for (auto _ : state) {
        w.detector.heartbeat(w.ids[i], w.hops[i]);
        if (++i == q.end) i = q.begin;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MutexMapHeartbeat(benchmark::State& state) {
    auto& w = world();
    const Quarter q(state);
    std::size_t i = q.begin;
    for (auto _ : state) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lk(w.nodes_mu);
            auto [it, inserted] = w.nodes.try_emplace(w.ids[i], NodeState{now, now, w.hops[i], 0, NodeStatus::Healthy, 0});
            it->second.last_heartbeat = now;
            it->second.missed = 0;
            ++it->second.heartbeat_count;
            it->second.status = NodeStatus::Healthy;
        }
        if (++i == q.end) i = q.begin;
    }
    state.SetItemsProcessed(state.iterations());
}

// Medians of a few repetitions: the machine may be busy with other work.
BENCHMARK(BM_TableLookup)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TableLookupNoAgeLimit)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MapFind)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TableLookup)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SharedMutexMapFind)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DetectorHeartbeat)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MutexMapHeartbeat)->Threads(4)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    world();
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks(argc, argv, reporter)) return 1;
    auto ratio = [&](const char* name, const char* ours, const char* base) {
        const double b = reporter.rate(base);
        std::printf("RATIO %s %.3f\n", name, b > 0 ? reporter.rate(ours) / b : 0.0);
    };
    std::printf("lookup without an age limit: %.0f lookups/s\n", reporter.rate("BM_TableLookupNoAgeLimit"));
    ratio("route_lookup_1t", "BM_TableLookup", "BM_MapFind");
    ratio("route_lookup_4t", "BM_TableLookup/real_time/threads:4", "BM_SharedMutexMapFind/real_time/threads:4");
    ratio("fd_heartbeat_4t", "BM_DetectorHeartbeat/real_time/threads:4", "BM_MutexMapHeartbeat/real_time/threads:4");
    return 0;
}
