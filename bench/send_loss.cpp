// What holes cost the running totals of an older receiver. 100,000 sends failed between the packets
// that went out (each not the latest charge: a hole), then a total for each packet the host took,
// each moving the mark past one packet and the hole behind it; against the same totals on books
// whose failed sends were all the latest charge, taken back (no holes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "support/rates.hpp"
#include "transport/send_loss.hpp"

using kiv::transport::CreditBooks;

namespace {

constexpr std::uint64_t kPackets = 100'000;

// Charges and fails a send for each packet, before it (a hole) or after it (taken back); the
// running total after each packet.
std::vector<std::uint64_t> books_with(CreditBooks& b, bool holes) {
    std::vector<std::uint64_t> totals;
    totals.reserve(kPackets);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < kPackets; ++i) {
        const std::uint64_t failed_bytes = 300 + i % 5, sent_bytes = 100 + i % 7;
        if (holes) {
            const auto failed = b.try_charge(failed_bytes, UINT64_MAX);
            (void)b.try_charge(sent_bytes, UINT64_MAX);
            (void)b.refund(*failed, failed_bytes);
        } else {
            (void)b.try_charge(sent_bytes, UINT64_MAX);
            const auto failed = b.try_charge(failed_bytes, UINT64_MAX);
            (void)b.refund(*failed, failed_bytes);
        }
        totals.push_back(total += sent_bytes);
    }
    return totals;
}

void BM_Totals(benchmark::State& state) {
    const bool holes = state.range(0) != 0;
    for (auto _ : state) {
        auto b = std::make_unique<CreditBooks>();
        const auto totals = books_with(*b, holes);
        if (holes && b->holes() != kPackets) state.SkipWithError("the failed sends left no holes");
        const auto start = std::chrono::steady_clock::now();
        for (const std::uint64_t t : totals) benchmark::DoNotOptimize(b->on_grant(t, 0));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (b->in_flight() != 0) state.SkipWithError("the totals did not cover what was sent");
        state.SetIterationTime(took.count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPackets));
}

BENCHMARK(BM_Totals)->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // total_among_100k_holes_vs_none: a total read past the holes below it, among 100,000 of them,
    // against the same totals on the same books without holes: what a total pays for the holes (a
    // search among them, and dropping those the mark passes).
    kiv::bench::print_ratios(reporter, {{"total_among_100k_holes_vs_none", "BM_Totals/1/manual_time",
                                         "BM_Totals/0/manual_time"}});
    return 0;
}
