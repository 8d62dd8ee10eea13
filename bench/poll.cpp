// Events per second through the poll merge over an in-memory adapter (8 shards, limit 1000),
// without a filter and with a filter of three conditions; filter matching on raw events in place
// against reading each event into simdjson's DOM alone (repetitions interleaved, medians).
// Global operator new is counted to show that matching allocates nothing per event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "consumer/filter.hpp"
#include "consumer/memory_adapter.hpp"
#include "consumer/poll.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "support/rates.hpp"
#include "support/setup.hpp"

namespace {
// Constant-initialized to zero, so it is ready even if another static initializer allocates before
// main. It counts for the whole process, including the runtime's threads, and relaxed increments
// suffice because only the total is read.
std::atomic<std::uint64_t> g_allocs{0};
}

// Replaces the global operator for the whole program. A request for zero bytes becomes one byte,
// because malloc(0) may return null and that would be taken here for exhausted memory.
void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once, not twice.
void* operator new[](std::size_t n) { return ::operator new(n); }
// Reports failure by returning null instead of throwing; the attempt is counted either way.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
// Memory from the operators above comes from malloc, so each matching delete must end in free. The
// sized forms ignore the size, which free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace kiv;
using namespace kiv::consumer;

namespace {

// With kEventsPerShard this makes 8 * 25,000 = 200,000 stored events, so a full pass at kLimit
// events per poll takes 200 polls.
constexpr std::uint16_t kShards = 8;
constexpr std::size_t kLimit = 1000;
constexpr int kEventsPerShard = 25000;
// Every event from make_event passes: type and tier are fixed and amount is i % 100, so never -1.
// The filtered poll therefore has the same events to return as the unfiltered one, and the $and
// cannot stop early at a failed condition.
constexpr const char* kFilter3 =
    R"({"$and":[{"path":"type","value":"click"},{"path":"user.tier","value":"gold"},)"
    R"({"$not":{"$eq":["amount",-1]}}]})";

// Doubled braces are fmt escapes for literal ones. For shard 0 and i = 1000 the id is 1000, the
// name user-23 (1000 % 977) and the amount 0.
std::string make_event(int shard, int i) {
    return fmt::format(R"({{"type":"click","user":{{"id":{},"tier":"gold","name":"user-{}"}},"amount":{},)"
                       R"("shard":{},"tags":["a","b","c"],"ok":true}})",
                       i, i % 977, i % 100, shard);
}

struct World {
    std::shared_ptr<rt::Runtime> runtime = bench::must(rt::Runtime::create("bench-poll", 2), "runtime");
    std::shared_ptr<testkit::MemoryAdapter> adapter = std::make_shared<testkit::MemoryAdapter>();
    std::shared_ptr<const Filter> filter = bench::must(parse_filter(kFilter3), "filter");
    std::vector<std::string> raw_events;

    World() {
        for (std::uint16_t s = 0; s < kShards; ++s)
            for (int i = 0; i < kEventsPerShard; ++i) adapter->add(s, make_event(s, i), static_cast<std::uint64_t>(i));
        // A separate set for the matching and parsing benchmarks, which bypass the adapter; one
        // iteration over it is 1,000 events.
        for (int i = 0; i < 1000; ++i) raw_events.push_back(make_event(i % kShards, i));
    }
};

// Built on the first call and then shared, so the events are generated once. The benchmarks call
// it before their timed loops, which keeps that set-up out of the figures.
World& world() {
    static World w;
    return w;
}

// One poll continuing from `cursor` (restarting when the data is exhausted).
std::size_t poll_once(World& w, std::optional<std::string>& cursor, bool filtered) {
    ConsumeRequest req;
    req.limit = kLimit;
    req.cursor = cursor;
    if (filtered) req.filter = w.filter;
    auto r = bench::must(w.runtime->block_on(poll_merge(w.adapter, kShards, std::move(req))), "poll");
    // Clearing the cursor makes the next call start from the beginning, so a run of any length
    // keeps finding events.
    cursor = r.has_more ? r.next_id : std::nullopt;
    return r.events.size();
}

void run_poll(benchmark::State& state, bool filtered) {
    World& w = world();
    std::optional<std::string> cursor;
    std::size_t events = 0;
    // Counts events returned rather than polls, so the rate stays right when a poll returns fewer
    // than kLimit.
    for (auto _ : state) events += poll_once(w, cursor, filtered);
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
void BM_PollNoFilter(benchmark::State& state) { run_poll(state, false); }
void BM_PollFilter3(benchmark::State& state) { run_poll(state, true); }

void BM_MatchInPlace(benchmark::State& state) {
    World& w = world();
    // Kept outside the loop so that buffers grown for one event serve the next.
    EventMatcher matcher;
    std::size_t n = 0;
    for (auto _ : state) {
        for (const auto& e : w.raw_events) benchmark::DoNotOptimize(matcher.matches(e, *w.filter));
        n += w.raw_events.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

// Baseline: each event read into simdjson's DOM (copied into the parser's padded buffer, as the
// matcher must copy an unpadded event), nothing matched.
void BM_SimdjsonParse(benchmark::State& state) {
    World& w = world();
    simdjson::dom::parser parser;
    std::size_t n = 0;
    for (auto _ : state) {
        for (const auto& e : w.raw_events) {
            simdjson::dom::element doc;
            benchmark::DoNotOptimize(parser.parse(e.data(), e.size(), true).get(doc));
        }
        n += w.raw_events.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

// Wall time, since the calling thread's CPU time would miss work done on the runtime's threads. It
// also appends "/real_time" to the name, which main must use when looking up the rate.
BENCHMARK(BM_PollNoFilter)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PollFilter3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MatchInPlace)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

void print_allocations() {
    World& w = world();
    EventMatcher matcher;
    std::size_t matched = 0;
    for (const auto& e : w.raw_events) matched += matcher.matches(e, *w.filter);  // warm the reader's buffers
    // Read only after the warm-up pass, so first-use growth of the buffers is not charged to
    // matching.
    const std::uint64_t before = g_allocs.load();
    constexpr int kRounds = 10;
    for (int r = 0; r < kRounds; ++r)
        for (const auto& e : w.raw_events) matched += matcher.matches(e, *w.filter);
    const std::uint64_t matching = g_allocs.load() - before;
    const std::size_t checked = kRounds * w.raw_events.size();
    std::printf("filter matching: %llu allocations over %zu events (%.3f per event; %zu matched)\n",
                static_cast<unsigned long long>(matching), checked, double(matching) / double(checked), matched);

    for (bool filtered : {false, true}) {
        std::optional<std::string> cursor;
        // One uncounted poll absorbs first-use allocations. The 20 counted ones then cover at most
        // 20,000 of the 200,000 events, so the cursor does not restart among them.
        poll_once(w, cursor, filtered);
        const std::uint64_t b = g_allocs.load();
        std::size_t returned = 0;
        for (int i = 0; i < 20; ++i) returned += poll_once(w, cursor, filtered);
        const std::uint64_t a = g_allocs.load() - b;
        // The divisor falls back to 1 so that polls returning nothing do not divide by zero.
        std::printf("poll %s: %.3f allocations per returned event (%zu events in 20 polls; includes the adapter's copies)\n",
                    filtered ? "with filter" : "without filter", double(a) / double(returned ? returned : 1), returned);
    }
}

}  // namespace

int main(int argc, char** argv) {
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    auto rate = [&](const std::string& name) { return reporter.rate(name); };
    print_allocations();
    std::printf("poll without filter: %.0f events/s, with 3-condition filter: %.0f events/s\n", rate("BM_PollNoFilter/real_time"),
                rate("BM_PollFilter3/real_time"));
    std::printf("matching in place: %.0f events/s, simdjson DOM parse alone: %.0f events/s\n", rate("BM_MatchInPlace"),
                rate("BM_SimdjsonParse"));
    // Must follow print_allocations, whose polls still need the runtime; the World itself lives
    // until static destruction after main.
    world().runtime->stop();
    // Baseline: simdjson's DOM parse of each event alone, no matching: reading the event into the
    // fastest tree there is must cost at least what matching it in place does.
    if (rate("BM_SimdjsonParse") > 0)
        std::printf("RATIO filter_match_in_place_vs_simdjson_parse %.3f\n",
                    rate("BM_MatchInPlace") / rate("BM_SimdjsonParse"));
    return 0;
}
