// The access guard's publish admission test against a plain hash-set lookup of the same
// (node, channel name) pairs, and the roster's recipient list against copying a hash set of
// the same ids into a vector.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "mesh/auth_guard.hpp"
#include "mesh/channel_name.hpp"
#include "mesh/subscriber_roster.hpp"
#include "support/rates.hpp"

using namespace kiv::mesh;

namespace {

struct Pair {
    std::uint64_t node;
    std::string name;
    std::uint16_t hash;
};

struct PairKey {
    std::uint64_t node;
    std::string name;
    friend bool operator==(const PairKey&, const PairKey&) = default;
};
struct PairKeyHash {
    std::size_t operator()(const PairKey& k) const noexcept {
        return std::hash<std::string>{}(k.name) ^ (k.node * 0x9E3779B97F4A7C15ull);
    }
};

// A node with 100 subscribers on 10 channels; kProbe is a power of two so picking the next
// probe costs a mask, not a division.
constexpr std::size_t kNodes = 100, kChannels = 10, kProbe = 4096;

struct GuardFixture {
    AuthGuard guard;
    std::unordered_set<PairKey, PairKeyHash> set;
    std::vector<Pair> allowed, refused;
    std::vector<PairKey> allowed_keys, refused_keys;

    GuardFixture() {
        std::vector<Pair> all;
        for (std::size_t n = 0; n < kNodes; ++n) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                std::string name = "tenant/" + std::to_string(c) + "/events";
                const std::uint64_t node = 0x1000'0000'0000ull + n * 7919;
                guard.allow_channel(node, name);
                set.insert(PairKey{node, name});
                all.push_back({node, name, channel_hash(name)});
            }
        }
        // Probe sequences spread over every pair, in a fixed scrambled order.
        for (std::size_t i = 0; i < kProbe; ++i) {
            const Pair& p = all[(i * 2654435761u) % all.size()];
            allowed.push_back(p);
            allowed_keys.push_back({p.node, p.name});
            const std::uint64_t stranger = p.node + 3;  // never allowed on any channel
            refused.push_back({stranger, p.name, p.hash});
            refused_keys.push_back({stranger, p.name});
        }
    }
};

GuardFixture& guard_fixture() {
    static GuardFixture f;
    return f;
}

void guard_run(benchmark::State& state, const std::vector<Pair>& probes, bool expect) {
    auto& g = guard_fixture().guard;
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        const Pair& p = probes[i++ & (kProbe - 1)];
        const bool ok = g.admit(p.node, p.name, p.hash);
        benchmark::DoNotOptimize(ok);
        if (ok != expect) state.SkipWithError("wrong admission result");
    }
    state.SetItemsProcessed(state.iterations());
}

void set_run(benchmark::State& state, const std::vector<PairKey>& probes, bool expect) {
    const auto& set = guard_fixture().set;
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        const bool ok = set.find(probes[i++ & (kProbe - 1)]) != set.end();
        benchmark::DoNotOptimize(ok);
        if (ok != expect) state.SkipWithError("wrong lookup result");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GuardAdmit(benchmark::State& s) { guard_run(s, guard_fixture().allowed, true); }
void BM_GuardRefuse(benchmark::State& s) { guard_run(s, guard_fixture().refused, false); }
void BM_HashSetAdmit(benchmark::State& s) { set_run(s, guard_fixture().allowed_keys, true); }
void BM_HashSetRefuse(benchmark::State& s) { set_run(s, guard_fixture().refused_keys, false); }

BENCHMARK(BM_GuardAdmit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HashSetAdmit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GuardRefuse)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HashSetRefuse)->Threads(1)->Threads(8)->UseRealTime();

constexpr std::size_t kPlain = 1000, kGroups = 10, kPerGroup = 3;

void BM_RosterDispatch(benchmark::State& state) {
    SubscriberRoster roster;
    const ChannelId ch(ChannelName::create("bench/fanout").value());
    for (std::uint64_t p = 0; p < kPlain; ++p) roster.add_with_mode(ch, 1 + p, std::nullopt);
    for (std::size_t g = 0; g < kGroups; ++g)
        for (std::size_t m = 0; m < kPerGroup; ++m)
            roster.add_with_mode(ch, 100'000 + g * 100 + m, "group-" + std::to_string(g));
    for (auto _ : state) {
        auto out = roster.dispatch_recipients(ch);
        benchmark::DoNotOptimize(out.data());
        if (out.size() != kPlain + kGroups) state.SkipWithError("wrong recipient count");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RosterDispatch);

void BM_SetCopy(benchmark::State& state) {
    std::unordered_set<std::uint64_t> ids;
    for (std::uint64_t p = 0; p < kPlain + kGroups; ++p) ids.insert(1 + p);
    for (auto _ : state) {
        std::vector<std::uint64_t> out(ids.begin(), ids.end());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetCopy);

}  // namespace

int main(int argc, char** argv) {
    guard_fixture();  // built before timing starts
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks(argc, argv, reporter)) return 1;
    auto rate = [&](const std::string& name) { return reporter.rate(name); };
    // The weaker of the one- and eight-thread ratios counts.
    auto ratio = [&](const char* ours, const char* base) {
        double worst = 0;
        bool first = true;
        for (const char* t : {"real_time/threads:1", "real_time/threads:8"}) {
            const double o = rate(std::string(ours) + "/" + t), b = rate(std::string(base) + "/" + t);
            const double r = b > 0 ? o / b : 0;
            std::printf("%s vs %s (%s): %.0f/s vs %.0f/s = %.3f\n", ours, base, t, o, b, r);
            worst = first ? r : std::min(worst, r);
            first = false;
        }
        return worst;
    };
    const double refuse = ratio("BM_GuardRefuse", "BM_HashSetRefuse");
    const double admit = ratio("BM_GuardAdmit", "BM_HashSetAdmit");
    const double dispatch = rate("BM_RosterDispatch"), copy = rate("BM_SetCopy");
    std::printf("roster dispatch (1000 plain, 10 groups): %.0f/s, set copy of 1010 ids: %.0f/s\n", dispatch, copy);
    std::printf("RATIO guard_refuse_vs_hashset %.3f\n", refuse);
    std::printf("RATIO guard_admit_vs_hashset %.3f\n", admit);
    std::printf("RATIO roster_dispatch_vs_set_copy %.3f\n", copy > 0 ? dispatch / copy : 0.0);
    return 0;
}
