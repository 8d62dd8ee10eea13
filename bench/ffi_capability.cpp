// kiv_mesh_find_nodes with a three-condition JSON filter (read, queried, written as a node list
// and released) over a node index of 10,000 nodes, against CapabilityIndex::query with the same
// filter prebuilt, in the same run. The entries are linked statically here so that the bench can
// fill the node's index directly.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "capability/fixtures.hpp"
#include "ffi/mesh_handle.hpp"
#include "identity/capability/index.hpp"
#include "kiv.h"
#include "mesh/node.hpp"
#include "support/rates.hpp"
#include "support/setup.hpp"

using namespace kiv::capability;

namespace {

constexpr std::size_t kNodes = 10'000;
constexpr int kRounds = 7;
constexpr const char* kFilterJson = R"({"require_tags":["t3"],"require_models":["m7"],"min_memory_mb":16384})";

struct Fixture {
    KivMeshHandle* mesh = nullptr;
    CapabilityFilter filter;
    std::size_t matches = 0;

    Fixture() {
        const std::string config = R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(64, 'a') + "\"}";
        if (const std::int32_t code = kiv_mesh_new(config.c_str(), &mesh); code != KIV_OK)
            kiv::bench::fail("kiv_mesh_new on 127.0.0.1:0", "returned " + std::to_string(code));
        CapabilityIndex& index = *mesh->mesh()->capability_index;
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < kNodes; ++i) {
            CapabilityAnnouncement a;
            a.node_id = 1000 + i;
            a.version = 1;
            a.capabilities = fixtures::random_set(rng);
            index.index(std::move(a));
        }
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

void BM_CFindNodes(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        char* text = nullptr;
        std::size_t len = 0;
        if (kiv_mesh_find_nodes(f.mesh, kFilterJson, &text, &len) != KIV_OK) {
            state.SkipWithError("kiv_mesh_find_nodes failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        kiv_free_string(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CFindNodes)->Repetitions(kRounds)->ReportAggregatesOnly(true);

void BM_IndexQuery(benchmark::State& state) {
    auto& f = fixture();
    const CapabilityIndex& index = *f.mesh->mesh()->capability_index;
    for (auto _ : state) {
        auto ids = index.query(f.filter);
        benchmark::DoNotOptimize(ids.data());
        if (ids.size() != f.matches) state.SkipWithError("index answer changed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexQuery)->Repetitions(kRounds)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    std::printf("%zu nodes indexed, %zu match the filter\n", kNodes, fixture().matches);
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // Baseline: the same query called directly with the filter already built, without the JSON
    // read, the node list written and the release.
    kiv::bench::print_ratios(reporter, {{"ffi_find_nodes", "BM_CFindNodes", "BM_IndexQuery"}});
    return 0;
}
