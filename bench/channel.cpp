// The publish path's two per-recipient steps. Guard: the access guard's admission of the
// recipients of one publish (100 subscribers of one of 10 channels, or 100 strangers) against
// lookups of the same (node, channel hash) pairs in a flat hash set. Roster: the recipient list
// of one publish (1,000 plain subscribers and 10 queue groups) against copying a vector of the
// same 1,010 ids.
#include <benchmark/benchmark.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "mesh/auth_guard.hpp"
#include "mesh/channel_name.hpp"
#include "mesh/subscriber_roster.hpp"
#include "support/rates.hpp"
#include "util/keyed_id_hash.hpp"

using namespace kiv::mesh;

namespace {

constexpr std::size_t kNodes = 100, kChannels = 10, kPublishes = 64;

struct PairKey {
    std::uint64_t node;
    std::uint16_t hash;
    friend bool operator==(const PairKey&, const PairKey&) = default;
};
// Node ids come from peers: the pair is hashed with the same keyed hash as the guard's tables.
struct PairKeyHash {
    using is_avalanching = void;
    std::size_t operator()(const PairKey& k) const noexcept { return static_cast<std::size_t>(kiv::keyed::words(k.node, k.hash)); }
};

// One publish's worth of admission work: a channel and its recipients, in a scrambled order.
struct Publish {
    std::string name;
    std::uint16_t hash;
    std::vector<std::uint64_t> recipients;
};

struct GuardFixture {
    AuthGuard guard;
    boost::unordered_flat_set<PairKey, PairKeyHash> set;
    std::vector<Publish> allowed, refused;

    GuardFixture() {
        std::vector<Publish> channels;
        for (std::size_t c = 0; c < kChannels; ++c) {
            std::string name = "tenant/" + std::to_string(c) + "/events";
            const std::uint16_t hash = channel_hash(name);
            channels.push_back({name, hash, {}});
            for (std::size_t n = 0; n < kNodes; ++n) {
                const std::uint64_t node = 0x1000'0000'0000ull + n * 7919;
                guard.allow_channel(node, name);
                set.insert({node, hash});
                channels.back().recipients.push_back(node);
            }
        }
        std::uint64_t x = 42;
        for (std::size_t i = 0; i < kPublishes; ++i) {
            Publish p = channels[(i * 7) % kChannels];
            for (std::size_t j = p.recipients.size(); j > 1; --j) {  // xorshift Fisher-Yates
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::swap(p.recipients[j - 1], p.recipients[x % j]);
            }
            Publish strangers = p;
            for (auto& n : strangers.recipients) n += 3;  // never allowed on any channel
            allowed.push_back(std::move(p));
            refused.push_back(std::move(strangers));
        }
    }
};

GuardFixture& guard_fixture() {
    static GuardFixture f;
    return f;
}

// Both sides start from a copy of the recipient list and keep the admitted ones in order, as
// publish does.
template <class Keep>
void admission_run(benchmark::State& state, const std::vector<Publish>& publishes, std::size_t expect, Keep keep) {
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 13;
    std::vector<std::uint64_t> scratch;
    for (auto _ : state) {
        const Publish& p = publishes[i++ % kPublishes];
        scratch.assign(p.recipients.begin(), p.recipients.end());
        keep(p, scratch);
        benchmark::DoNotOptimize(scratch.data());
        if (scratch.size() != expect) state.SkipWithError("wrong admission result");
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

void guard_keep(const Publish& p, std::vector<std::uint64_t>& r) { guard_fixture().guard.retain_admitted(p.name, p.hash, r); }
void set_keep(const Publish& p, std::vector<std::uint64_t>& r) {
    const auto& s = guard_fixture().set;
    std::erase_if(r, [&](std::uint64_t n) { return !s.contains(PairKey{n, p.hash}); });
}

void BM_GuardAdmit(benchmark::State& s) { admission_run(s, guard_fixture().allowed, kNodes, guard_keep); }
void BM_GuardRefuse(benchmark::State& s) { admission_run(s, guard_fixture().refused, 0, guard_keep); }
void BM_U64SetAdmit(benchmark::State& s) { admission_run(s, guard_fixture().allowed, kNodes, set_keep); }
void BM_U64SetRefuse(benchmark::State& s) { admission_run(s, guard_fixture().refused, 0, set_keep); }

constexpr int kRounds = 7;
#define GUARD_BENCH(f) BENCHMARK(f)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(kRounds)->ReportAggregatesOnly(true)
GUARD_BENCH(BM_GuardAdmit);
GUARD_BENCH(BM_U64SetAdmit);
GUARD_BENCH(BM_GuardRefuse);
GUARD_BENCH(BM_U64SetRefuse);

constexpr std::size_t kPlain = 1000, kGroups = 10, kPerGroup = 3;

struct RosterFixture {
    SubscriberRoster roster;
    const ChannelId channel{ChannelName::create("bench/fanout").value()};
    std::vector<std::uint64_t> ids;

    RosterFixture() {
        for (std::uint64_t p = 0; p < kPlain; ++p) roster.add_with_mode(channel, 1 + p, std::nullopt);
        for (std::size_t g = 0; g < kGroups; ++g)
            for (std::size_t m = 0; m < kPerGroup; ++m)
                roster.add_with_mode(channel, 100'000 + g * 100 + m, "group-" + std::to_string(g));
        ids = roster.dispatch_recipients(channel);
    }
};

RosterFixture& roster_fixture() {
    static RosterFixture f;
    return f;
}

void BM_RosterDispatch(benchmark::State& state) {
    auto& f = roster_fixture();
    for (auto _ : state) {
        auto out = f.roster.dispatch_recipients(f.channel);
        benchmark::DoNotOptimize(out.data());
        if (out.size() != kPlain + kGroups) state.SkipWithError("wrong recipient count");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VectorCopy(benchmark::State& state) {
    const auto& ids = roster_fixture().ids;
    for (auto _ : state) {
        std::vector<std::uint64_t> out(ids);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RosterDispatch)->Repetitions(kRounds)->ReportAggregatesOnly(true);
BENCHMARK(BM_VectorCopy)->Repetitions(kRounds)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    guard_fixture();  // built before timing starts
    roster_fixture();
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // The weaker of the one- and eight-thread ratios counts.
    auto ratio = [&](const char* ours, const char* base) {
        double worst = 1e300;
        for (const char* t : {"/real_time/threads:1", "/real_time/threads:8"}) {
            const double o = reporter.rate(std::string(ours) + t), b = reporter.rate(std::string(base) + t);
            const double r = b > 0 ? o / b : 0;
            std::printf("%s vs %s (%s): %.0f/s vs %.0f/s = %.3f\n", ours, base, t + 1, o, b, r);
            worst = std::min(worst, r);
        }
        return worst;
    };
    const double refuse = ratio("BM_GuardRefuse", "BM_U64SetRefuse");
    const double admit = ratio("BM_GuardAdmit", "BM_U64SetAdmit");
    const double dispatch = reporter.rate("BM_RosterDispatch"), copy = reporter.rate("BM_VectorCopy");
    std::printf("roster dispatch (1000 plain, 10 groups): %.0f/s, copy of a 1010-id vector: %.0f/s\n", dispatch, copy);
    // Baseline: an unlocked flat set of (node, channel hash) pairs under the same keyed hash, the
    // fastest lookup for the same decision; it does not tell colliding channel names apart, the
    // guard does.
    std::printf("RATIO guard_refuse_vs_u64set %.3f\n", refuse);
    std::printf("RATIO guard_admit_vs_u64set %.3f\n", admit);
    // Baseline: copying a vector of the same 1,010 ids into a fresh vector, the least any
    // recipient list costs.
    std::printf("RATIO roster_dispatch_vs_vector_copy %.3f\n", copy > 0 ? dispatch / copy : 0.0);
    return 0;
}
