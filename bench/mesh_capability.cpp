// Capability announcements on the mesh. Intake: a node taking in signed announcements from its
// peers (parse, checks, Ed25519 verification, index) against the verification of the same signing
// bytes alone, which no intake can skip. Discovery: a scope-restricted query of the node over
// 10,000 indexed nodes against the plain index query with the same filter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sodium.h>
#include <string>
#include <vector>

#include "capability/fixtures.hpp"
#include "mesh/capability_inbound.hpp"
#include "mesh/node.hpp"
#include "support/mesh_join.hpp"
#include "support/rates.hpp"

using namespace kiv;

namespace {

constexpr std::size_t kOrigins = 2'000;
constexpr std::size_t kIndexed = 10'000;
constexpr int kRounds = 7;

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchcap", 2), "runtime");
    return rt;
}

std::shared_ptr<mesh::MeshNode> make_node() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    return bench::make_node(*runtime(), std::move(cfg));
}

struct Announcements {
    std::vector<std::string> wire;            // what arrives: relayed copies (hop 15, not passed on)
    std::vector<std::string> signing;         // what each signature covers
    std::vector<identity::Signature> sigs;
    std::vector<identity::EntityId> keys;
    std::vector<std::uint64_t> ids;

    Announcements() {
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i < kOrigins; ++i) {
            const auto who = identity::EntityKeypair::generate();
            auto a = capability::CapabilityAnnouncement::create(who.node_id(), who.entity_id(), 1, 300,
                                                                capability::fixtures::random_set(rng));
            a.sign(who);
            a.hop_count = 15;
            wire.push_back(a.to_bytes());
            signing.push_back(a.signing_bytes());
            sigs.push_back(*a.signature);
            keys.push_back(who.entity_id());
            ids.push_back(who.node_id());
        }
    }
};

Announcements& announcements() {
    static Announcements a;
    return a;
}

void BM_AnnounceIntake(benchmark::State& state) {
    auto& in = announcements();
    auto node = make_node();
    mesh::DispatchCtx ctx(*node);
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == kOrigins) {
            // Every announcement was taken once: forget them so the next pass does the same work.
            state.PauseTiming();
            node->announcement_seen->retain([](const auto&, const auto&) { return false; });
            for (auto id : in.ids) node->capability_index->remove(id);
            i = 0;
            state.ResumeTiming();
        }
        const auto& text = in.wire[i++];
        mesh::handle_capability_announcement(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0, ctx);
    }
    if (node->capability_index->node_count() == 0) state.SkipWithError("nothing was indexed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnounceIntake)->Repetitions(kRounds)->ReportAggregatesOnly(true);

void BM_VerifyOnly(benchmark::State& state) {
    auto& in = announcements();
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == kOrigins) i = 0;
        const auto& msg = in.signing[i];
        auto ok = in.keys[i].verify(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()), in.sigs[i]);
        if (!ok) state.SkipWithError("signature did not verify");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyOnly)->Repetitions(kRounds)->ReportAggregatesOnly(true);

struct Discovery {
    std::shared_ptr<mesh::MeshNode> node = make_node();
    capability::CapabilityFilter filter;
    std::size_t matches = 0;

    Discovery() {
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < kIndexed; ++i) {
            capability::CapabilityAnnouncement a;
            a.node_id = 1000 + i;
            a.version = 1;
            a.capabilities = capability::fixtures::random_set(rng);
            node->capability_index->index(std::move(a));
        }
        // One tag, one model, a memory floor: about 1% of the nodes match.
        filter.require_tags = {"t3"};
        filter.require_models = {"m7"};
        filter.min_memory_mb = 16384;
        matches = node->capability_index->query(filter).size();
    }
};

Discovery& discovery() {
    static Discovery d;
    return d;
}

void BM_ScopedQuery(benchmark::State& state) {
    auto& d = discovery();
    for (auto _ : state) {
        auto ids = d.node->find_nodes_by_filter_scoped(d.filter, capability::ScopeFilter::any());
        benchmark::DoNotOptimize(ids.data());
        if (ids.size() != d.matches) state.SkipWithError("scoped answer differs");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScopedQuery)->Repetitions(kRounds)->ReportAggregatesOnly(true);

void BM_IndexQuery(benchmark::State& state) {
    auto& d = discovery();
    for (auto _ : state) {
        auto ids = d.node->capability_index->query(d.filter);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexQuery)->Repetitions(kRounds)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    std::printf("%zu signed announcements from distinct origins; %zu indexed nodes, %zu matching the filter\n",
                kOrigins, kIndexed, discovery().matches);
    // Baselines: the Ed25519 check of the same signing bytes, which no intake can skip; the plain
    // index query with the same filter, which the scoped query refines.
    kiv::bench::print_ratios(reporter, {{"announce_intake_vs_verify", "BM_AnnounceIntake", "BM_VerifyOnly"},
                                        {"scoped_query_vs_index_query", "BM_ScopedQuery", "BM_IndexQuery"}});
    discovery().node.reset();
    runtime()->stop();
    return 0;
}
