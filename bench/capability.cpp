// Capability queries over 10,000 indexed nodes: the index against a linear scan of the same
// sets with the same three-condition filter, and the memory the index takes per node.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "capability/fixtures.hpp"
#include "identity/capability/index.hpp"
#include "support/rates.hpp"

using namespace kiv::capability;

namespace {

constexpr std::size_t kNodes = 10'000;
constexpr int kRounds = 7;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct Fixture {
    std::vector<std::pair<std::uint64_t, CapabilitySet>> sets;  // the scan's baseline data
    CapabilityIndex index;
    CapabilityFilter filter;
    std::size_t sets_bytes = 0;
    std::size_t index_bytes = 0;
    std::size_t matches = 0;

    Fixture() {
        std::mt19937_64 rng(42);
        std::vector<CapabilitySet> drawn;
        drawn.reserve(kNodes);
        for (std::size_t i = 0; i < kNodes; ++i) drawn.push_back(fixtures::random_set(rng));

        const std::size_t before_sets = heap_in_use();
        sets.reserve(kNodes);
        for (std::size_t i = 0; i < kNodes; ++i) sets.emplace_back(1000 + i, drawn[i]);
        sets_bytes = heap_in_use() - before_sets;

        const std::size_t before_index = heap_in_use();
        for (std::size_t i = 0; i < kNodes; ++i) {
            CapabilityAnnouncement a;
            a.node_id = 1000 + i;
            a.version = 1;
            a.capabilities = drawn[i];  // a fresh copy, so all of its memory is counted below
            index.index(std::move(a));
        }
        index_bytes = heap_in_use() - before_index;

        // One tag, one model, a memory floor: about 1% of the nodes match.
        filter.require_tags = {"t3"};
        filter.require_models = {"m7"};
        filter.min_memory_mb = 16384;
        matches = index.query(filter).size();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_IndexQuery(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto ids = f.index.query(f.filter);
        benchmark::DoNotOptimize(ids.data());
        if (ids.size() != f.matches) state.SkipWithError("index answer changed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexQuery)->Repetitions(kRounds)->ReportAggregatesOnly(true);

void BM_LinearScan(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, set] : f.sets)
            if (f.filter.matches(set)) ids.push_back(id);
        benchmark::DoNotOptimize(ids.data());
        if (ids.size() != f.matches) state.SkipWithError("scan disagrees with the index");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinearScan)->Repetitions(kRounds)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    auto& f = fixture();
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    auto rate = [&](const std::string& name) { return reporter.rate(name); };
    const double indexed = rate("BM_IndexQuery"), scan = rate("BM_LinearScan");
    std::printf("%zu nodes, %zu matching the filter\n", kNodes, f.matches);
    std::printf("index query: %.0f queries/s, linear scan: %.0f queries/s\n", indexed, scan);
    std::printf("memory per indexed node: %.0f bytes (of which the capability set itself: %.0f bytes)\n",
                static_cast<double>(f.index_bytes) / kNodes, static_cast<double>(f.sets_bytes) / kNodes);
    // Baseline: the same filter over the same sets, one after the other: what answering without
    // the index costs.
    if (scan > 0) std::printf("RATIO capability_index_vs_linear_scan %.3f\n", indexed / scan);
    return 0;
}
