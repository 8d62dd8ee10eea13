// Route lookups and heartbeats on 10,000 nodes. Lookup: RoutingTable::lookup (with the mesh's
// 90 s route-age limit) on one and on four threads. Heartbeats: FailureDetector::heartbeat on four
// threads, each for its own quarter of the nodes. Each against the same work on a sharded table
// with a lock per shard (bench/support/sharded_baseline.hpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/rates.hpp"
#include "support/sharded_baseline.hpp"
#include "transport/failure_detector.hpp"
#include "transport/routing_table.hpp"
#include "util/clock.hpp"

using namespace kiv::transport;

namespace {

constexpr std::size_t kNodes = 10000;
constexpr auto kRouteAge = std::chrono::seconds(90);

struct World {
    std::vector<std::uint64_t> ids;
    std::vector<SocketAddr> hops;
    RoutingTable table{1};
    RoutingTable unlimited{1};
    kiv::bench::ShardedBaseline<RouteEntry> routes;
    FailureDetector detector{FailureDetectorConfig{}};
    kiv::bench::ShardedBaseline<NodeState> nodes;

    World() {
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < kNodes; ++i) {
            ids.push_back(rng());
            hops.push_back(*SocketAddr::parse("127.0.0.1:" + std::to_string(10000 + i % 50000)));
        }
        table.set_max_route_age(std::chrono::nanoseconds(kRouteAge).count());
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kNodes; ++i) {
            table.add_route(ids[i], hops[i]);
            unlimited.add_route(ids[i], hops[i]);
            routes.write(ids[i], [&](auto& m, const auto&) { m.emplace(ids[i], RouteEntry{hops[i], 1, true, now}); });
            detector.heartbeat(ids[i], hops[i]);
            nodes.write(ids[i], [&](auto& m, const auto&) { m.emplace(ids[i], NodeState{now, now, hops[i], 0, NodeStatus::Healthy, 1}); });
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

// What the table's lookup does: the entry under its shard's read lock, active and not older than
// the age limit on the same coarse clock.
void BM_BaselineLookup(benchmark::State& state) {
    auto& w = world();
    std::size_t i = start_of(state);
    for (auto _ : state) {
        const auto now = kiv::clock::coarse_steady_now();
        auto r = w.routes.read(w.ids[i], [&](const auto& m, const auto& key) -> std::optional<SocketAddr> {
            auto it = m.find(key);
            if (it == m.end() || !it->second.active || now - it->second.updated > kRouteAge) return std::nullopt;
            return it->second.next_hop;
        });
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

// What the detector's heartbeat does: the clock, then the entry created or refreshed under its
// shard's write lock.
void BM_BaselineHeartbeat(benchmark::State& state) {
    auto& w = world();
    const Quarter q(state);
    std::size_t i = q.begin;
    for (auto _ : state) {
        const auto now = std::chrono::steady_clock::now();
        const bool was_failed = w.nodes.write(w.ids[i], [&](auto& m, const auto& key) {
            auto it = m.find(key);
            if (it == m.end()) it = m.emplace(w.ids[i], NodeState{now, now, w.hops[i], 0, NodeStatus::Healthy, 0}).first;
            const bool failed = it->second.status == NodeStatus::Failed;
            it->second.last_heartbeat = now;
            it->second.missed = 0;
            ++it->second.heartbeat_count;
            it->second.status = NodeStatus::Healthy;
            return failed;
        });
        benchmark::DoNotOptimize(was_failed);
        if (++i == q.end) i = q.begin;
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr int kRounds = 7;
#define ROUNDS Repetitions(kRounds)->ReportAggregatesOnly(true)
BENCHMARK(BM_TableLookup)->ROUNDS;
BENCHMARK(BM_TableLookupNoAgeLimit)->ROUNDS;
BENCHMARK(BM_BaselineLookup)->ROUNDS;
BENCHMARK(BM_TableLookup)->Threads(4)->UseRealTime()->ROUNDS;
BENCHMARK(BM_BaselineLookup)->Threads(4)->UseRealTime()->ROUNDS;
BENCHMARK(BM_DetectorHeartbeat)->Threads(4)->UseRealTime()->ROUNDS;
BENCHMARK(BM_BaselineHeartbeat)->Threads(4)->UseRealTime()->ROUNDS;

}  // namespace

int main(int argc, char** argv) {
    world();
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    std::printf("lookup without an age limit: %.0f lookups/s\n", reporter.rate("BM_TableLookupNoAgeLimit"));
    // Each baseline: the same lookup or heartbeat on 16 shards of a flat hash map, each behind a
    // reader-writer spin lock (the table's own locking granularity, with a faster map), hashing
    // ids with the same keyed hash.
    kiv::bench::print_ratios(
        reporter, {
                      {"route_lookup_1t", "BM_TableLookup", "BM_BaselineLookup"},
                      {"route_lookup_4t", "BM_TableLookup/real_time/threads:4", "BM_BaselineLookup/real_time/threads:4"},
                      {"fd_heartbeat_4t", "BM_DetectorHeartbeat/real_time/threads:4",
                       "BM_BaselineHeartbeat/real_time/threads:4"},
                  });
    return 0;
}
