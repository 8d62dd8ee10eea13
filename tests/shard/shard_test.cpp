// Shards (ring buffer, timestamps, lazily committed memory) and the shard manager.
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shard/shard.hpp"
#include "shard/shard_manager.hpp"
#include "bus/support.hpp"
#include "util/hash.hpp"

namespace kiv {
namespace {

// A failed creation becomes an exception carrying the shard's error text, so a test body can use
// the result without checking it. The shard id is 0.
std::unique_ptr<Shard> make_shard(std::size_t capacity, TimestampGenerator::ClockFn clock = nullptr) {
    auto s = Shard::create(0, capacity, clock);
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
}

// Five characters come before the number, as in {"i":7}. The lap test below relies on that: it
// cuts with substr(5) and lets stoi stop at the closing brace.
Bytes text(std::size_t i) { return Bytes::from_string("{\"i\":" + std::to_string(i) + "}"); }

// The value outlives each test, so a test that uses the frozen clock sets it before creating its
// shard or generator.
std::uint64_t g_frozen = 1000;
std::uint64_t frozen_clock() noexcept { return g_frozen; }

// A ring of 1024 slots takes 1023 events, numbers 0 to 1022. The next push is refused as
// backpressure.
TEST(Shard, HoldsCapacityMinusOneThenRefuses) {
    auto s = make_shard(1024);
    for (std::size_t i = 0; i < 1023; ++i) ASSERT_TRUE(s->try_push_raw(text(i)).has_value()) << i;
    auto refused = s->try_push_raw(text(1023));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), IngestError::backpressure());
    // A refused push counts as dropped and not as ingested, and leaves the length as it was.
    EXPECT_EQ(s->counters()->events_ingested.load(), 1023u);
    EXPECT_EQ(s->counters()->events_dropped.load(), 1u);
    EXPECT_EQ(s->len(), 1023u);

    auto oldest = s->pop_oldest();
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(oldest->raw.view(), "{\"i\":0}");
    // One pop frees one slot, which is enough for a push to be accepted again.
    EXPECT_TRUE(s->try_push_raw(text(2000)).has_value());
}

TEST(Shard, PopBatchTakesOldestInOrder) {
    auto s = make_shard(2048);
    for (std::size_t i = 0; i < 1500; ++i) ASSERT_TRUE(s->try_push_raw(text(i)).has_value());
    // The argument is an upper bound. Of 1500 events the first call takes 0 to 999, and the
    // second, asking for 1000 again, returns the 500 that are left.
    auto first = s->pop_batch(1000);
    ASSERT_EQ(first.size(), 1000u);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].raw, text(i));
    EXPECT_EQ(s->len(), 500u);
    EXPECT_EQ(s->pop_batch(1000).size(), 500u);

    // Empty: nothing, nothing changes.
    EXPECT_TRUE(s->pop_batch(1000).empty());
    EXPECT_FALSE(s->pop_oldest().has_value());
    EXPECT_EQ(s->len(), 0u);
}

TEST(Shard, ReleasesHeldEventsOnTeardown) {
    // The use count tells who still holds the payload: this variable counts for one, and each
    // event in the ring for one more.
    const Bytes payload = Bytes::copy_from("{}");
    {
        auto s = make_shard(1024);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->try_push_raw(payload).has_value());
        // Ten events share the one payload, so 10 + 1 = 11. The shard is then destroyed with all
        // ten still in it, and the count must fall back to 1.
        EXPECT_EQ(payload.use_count(), 11);
    }
    EXPECT_EQ(payload.use_count(), 1);
}

TEST(Shard, TimestampsStrictlyIncreaseWithAStoppedClock) {
    g_frozen = 1000;
    // The clock reads 1000 at creation and stays there, so the elapsed time is 0 and each
    // timestamp can only be the previous one plus 1.
    auto s = make_shard(1024, &frozen_clock);
    std::uint64_t prev = 0;
    for (int i = 0; i < 5; ++i) {
        auto ts = s->try_push_raw(text(i));
        ASSERT_TRUE(ts.has_value());
        EXPECT_EQ(*ts, prev + 1);  // the first one is 1
        prev = *ts;
    }
    // A refused push still uses up one value.
    for (int i = 5; i < 1023; ++i) ASSERT_TRUE(s->try_push_raw(text(i)).has_value());
    // The ring now holds 1023 events and the last timestamp is 1023. The refused push uses up
    // 1024, so the push after the pop gets 1025, which is before_refusal + 2.
    const std::uint64_t before_refusal = s->timestamps().last();
    ASSERT_FALSE(s->try_push_raw(text(0)).has_value());
    (void)s->pop_oldest();
    EXPECT_EQ(*s->try_push_raw(text(0)), before_refusal + 2);

    // The clock moving ahead lifts the timestamps to the elapsed time.
    g_frozen = 1000 + 1'000'000;
    // Timestamps count from the clock's value at creation: 1,001,000 - 1000 = 1,000,000. That is
    // above the last one given, 1025, so the generator jumps to it instead of adding 1.
    EXPECT_EQ(s->timestamps().next(), 1'000'000u);
}

TEST(ShardDeathTest, TimestampSpaceExhaustionStops) {
    g_frozen = 0;
    // Created at clock 0, so the elapsed time equals the clock's value and can reach the top of
    // the 64-bit range.
    TimestampGenerator gen(&frozen_clock);
    g_frozen = std::numeric_limits<std::uint64_t>::max();
    // The statement runs in a child process, so the abort doesn't end the test run. The pattern is
    // a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(gen.next(), "TimestampGenerator: timestamp space exhausted \\(would return u64::MAX\\)");
}

// Resident memory of the whole process, from the second field of statm. That field counts pages,
// taken here as 4096 bytes each. If the file can't be read the result is 0.
std::uint64_t resident_bytes() {
    std::ifstream f("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * 4096;
}

// A large ring reserves address space but commits only the pages that slots have used;
// an impossible one is a creation failure, not an abort.
TEST(Shard, RingMemoryIsCommittedLazily) {
    const std::uint64_t before = resident_bytes();
    auto s = make_shard(std::size_t{1} << 24);  // 16M slots
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s->try_push_raw(text(i)).has_value());
    // The limit is 64 MiB, far below what the slots would take if all were committed. The min is
    // there for a process that has shrunk since the first reading, where the unsigned difference
    // would wrap.
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 64u << 20);

    // At 48 bytes a slot, 2^60 slots need more bytes than a 64-bit size can express. Creation has
    // to report this as an error that names the ring buffer.
    auto huge = Shard::create(0, std::size_t{1} << 60);
    ASSERT_FALSE(huge.has_value());
    EXPECT_NE(huge.error().find("ring buffer"), std::string::npos);

    // The byte size of 2^44 slots does fit in 64 bits, about 768 TiB, but can't be reserved. The
    // manager passes the shard's failure on as CreationFailed.
    auto m = ShardManager::create(2, std::size_t{1} << 44, BackpressureMode::drop_oldest());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ScalingError::Kind::CreationFailed);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(m.error().display().rfind("shard creation failed: ", 0), 0u);
}

// With a mapper, the scaling policy is the default one for n shards. A failed creation throws with
// its display text.
std::shared_ptr<ShardManager> manager(std::uint16_t n, bool mapper, BackpressureMode mode = BackpressureMode::drop_oldest(),
                                      std::size_t capacity = 1024) {
    auto m = mapper ? ShardManager::with_mapper(n, capacity, mode, ScalingPolicy::defaults(n))
                    : ShardManager::create(n, capacity, mode);
    if (!m) throw std::runtime_error(m.error().display());
    return *m;
}

// Without a mapper the low bits choose: 10 mod 4 is shard 2. With one, the hash's place in the
// whole 64-bit range chooses: 10 is near the bottom and gives 0, 2^63 is halfway and gives 2, the
// maximum gives 3.
TEST(ShardManager, SelectionByLowOrHighBits) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        bool mapper;
        std::uint64_t hash;
        std::uint16_t shard;
    };
    for (const Case c : {Case{false, 10, 2}, Case{true, 0, 0}, Case{true, 1ull << 63, 2}, Case{true, kMax, 3},
                         Case{false, kMax, 3}, Case{true, 10, 0}}) {
        EXPECT_EQ(manager(4, c.mapper)->select_shard_by_hash(c.hash), c.shard) << c.mapper << " " << c.hash;
    }
}

TEST(ShardManager, NoShardFound) {
    // Without a mapper and no shards: selects 0, which is not there.
    auto empty = manager(0, false);
    EXPECT_EQ(empty->select_shard_by_hash(12345), 0);
    EXPECT_EQ(empty->push_raw(1, text(0)).error(), IngestError::no_routable_shard());
    // Only the push is counted. Selecting a shard that isn't there leaves the counter alone.
    EXPECT_EQ(empty->unroutable(), 1u);

    // A mapper whose entries are all inactive selects 0xFFFF.
    auto m = manager(3, true);
    for (std::uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(m->mapper()->set_active(i, false));
    EXPECT_EQ(m->select_shard_by_hash(42), kNoShard);
    EXPECT_EQ(m->ingest(json::Json::object()).error(), IngestError::no_routable_shard());
    // The pair is (accepted, unroutable). An unroutable batch counts once per event, so with the
    // single ingest above the total is 1 + 2 = 3.
    EXPECT_EQ(m->ingest_raw_batch({test::raw_event("{}"), test::raw_event("[]")}), (std::pair<std::size_t, std::size_t>(0, 2)));
    EXPECT_EQ(m->unroutable(), 3u);

    // Loads steer selection to the least loaded active shards.
    auto l = manager(3, true);
    ASSERT_TRUE(l->mapper()->set_load(0, 0.5));
    ASSERT_TRUE(l->mapper()->set_active(2, false));
    // Shard 0 carries load and shard 2 is inactive, which leaves shard 1 as the least loaded. Both
    // ends of the hash range must go there.
    EXPECT_EQ(l->select_shard_by_hash(0), 1);
    EXPECT_EQ(l->select_shard_by_hash(std::numeric_limits<std::uint64_t>::max()), 1);
}

TEST(ShardManager, BackpressureModesOnAFullRing) {
    struct Case {
        BackpressureMode mode;
        std::optional<IngestError> refusal;  // nullopt: accepted by evicting the oldest
    };
    // Sampling is tried with 1 and 1000 to show that on a full ring the push is refused as sampled
    // at either setting.
    const Case cases[] = {
        {BackpressureMode::drop_newest(), IngestError::backpressure()},
        {BackpressureMode::fail_producer(), IngestError::backpressure()},
        {BackpressureMode::sample(1), IngestError::sampled()},
        {BackpressureMode::sample(1000), IngestError::sampled()},
        {BackpressureMode::drop_oldest(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode.kind));
        auto m = manager(1, false, c.mode);
        auto g = m->shard(0);
        for (std::size_t i = 0; i < 1023; ++i) ASSERT_TRUE(m->push_raw(0, text(i)).has_value());
        auto r = m->push_raw(0, text(5000));
        const auto& counters = *g->shard->counters();
        // The count is 1 in every mode, because an evicted event is counted as dropped just like a
        // refused one.
        EXPECT_EQ(counters.events_dropped.load(), 1u);
        if (c.refusal) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.refusal);
            EXPECT_EQ(counters.events_ingested.load(), 1023u);
        } else {
            ASSERT_TRUE(r.has_value());
            // Eviction accepts the new event as well, so 1023 + 1 are ingested while the ring
            // still holds 1023.
            EXPECT_EQ(counters.events_ingested.load(), 1024u);
            std::lock_guard lk(g->mutex);
            // Asking for more than the ring can hold empties it: events 1 to 1022 and then 5000,
            // 1023 in all.
            auto held = g->shard->pop_batch(2000);
            ASSERT_EQ(held.size(), 1023u);
            EXPECT_EQ(held.front().raw, text(1));  // the oldest was evicted
            EXPECT_EQ(held.back().raw, text(5000));
        }
    }
}

TEST(ShardManager, JsonIngestStoresSortedCompactText) {
    auto m = manager(4, true);
    // The input has spaces and its keys out of order, so it differs from the stored text in both
    // respects.
    auto v = json::parse(R"({ "b": 1, "a": [1, 2] })");
    ASSERT_TRUE(v.has_value());
    auto r = m->ingest(*v);
    ASSERT_TRUE(r.has_value());
    const std::string stored = R"({"a":[1,2],"b":1})";
    // The shard follows from the hash of the stored text, not of the input, so objects that differ
    // only in key order or spacing go to the same shard.
    EXPECT_EQ(r->shard_id, m->select_shard_by_hash(hash::xxh3_64(stored)));
    auto g = m->shard(r->shard_id);
    std::lock_guard lk(g->mutex);
    auto ev = g->shard->pop_oldest();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->raw.view(), stored);
    EXPECT_EQ(ev->insertion_ts, r->insertion_ts);
    EXPECT_EQ(ev->shard_id, r->shard_id);

    // A lone 0xFF byte is not valid UTF-8, so this string can't be written as JSON text, and the
    // event is refused before it is stored.
    auto bad = m->ingest(json::Json(std::string("\xff")));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), IngestError::Kind::Serialization);
}

TEST(ShardManager, RawBatchGroupsByShardKeepingListOrder) {
    auto m = manager(2, false);
    // Hashes 1, 0, 3 go to shards 1, 0, 1.
    auto [accepted, unroutable] = m->ingest_raw_batch(
        {test::raw_with_hash("a", 1), test::raw_with_hash("b", 0), test::raw_with_hash("c", 3)});
    EXPECT_EQ(accepted, 3u);
    EXPECT_EQ(unroutable, 0u);
    auto s0 = m->shard(0)->shard->pop_batch(10);
    auto s1 = m->shard(1)->shard->pop_batch(10);
    ASSERT_EQ(s0.size(), 1u);
    ASSERT_EQ(s1.size(), 2u);
    EXPECT_EQ(s0[0].raw.view(), "b");
    EXPECT_EQ(s1[0].raw.view(), "a");
    EXPECT_EQ(s1[1].raw.view(), "c");
    // Within a shard, list order is also timestamp order: "a" comes before "c" in both.
    EXPECT_LT(s1[0].insertion_ts, s1[1].insertion_ts);
    EXPECT_EQ(m->ingest_raw_batch({}), (std::pair<std::size_t, std::size_t>(0, 0)));
}

// The drain side commits a fresh ring's pages a bounded distance ahead of the producers, without
// touching what they wrote, and nothing more while they stand still.
TEST(Shard, DrainSideCommitsPagesAheadOfTheProducers) {
    auto s = make_shard(std::size_t{1} << 20);  // 48 MiB of slots
    // These events are written before the prefault, so that the check at the end would show if it
    // overwrote a used slot.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->try_push_raw(text(i)).has_value());
    // Measured after the pushes, so the growth below comes from prefaulting and not from the pages
    // the events touched.
    const std::uint64_t before = resident_bytes();
    s->prefault_ahead();
    const std::uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_GE(grown, 256u << 10);
    EXPECT_LT(grown, 8u << 20);
    // With no push in between, a hundred more calls must stay under the same 8 MiB, measured from
    // the same starting point.
    for (int i = 0; i < 100; ++i) s->prefault_ahead();
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 8u << 20);
    auto held = s->pop_batch(100);
    ASSERT_EQ(held.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(held[i].raw, text(i));
}

TEST(ShardManager, LookupIdsAndPolicyCopy) {
    auto m = manager(3, true);
    EXPECT_EQ(m->shard(3), nullptr);
    EXPECT_NE(m->shard(2), nullptr);
    auto ids = m->shard_ids();
    // Sorted first, so the check doesn't depend on the order in which the manager lists its
    // shards.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{0, 1, 2}));

    ScalingPolicy p = ScalingPolicy::defaults(4);
    auto big = ShardManager::with_mapper(8, 1024, BackpressureMode::drop_oldest(), p);
    ASSERT_TRUE(big.has_value());
    // The policy was made for 4 shards but the manager starts with 8. The mapper's copy has its
    // maximum raised to match.
    EXPECT_EQ((*big)->mapper()->policy().max_shards, 8);

    // A zero cooldown makes the policy invalid, and the manager refuses to be created with it.
    p.cooldown = std::chrono::seconds(0);
    auto bad = ShardManager::with_mapper(2, 1024, BackpressureMode::drop_oldest(), p);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "invalid scaling policy: invalid configuration: cooldown must be > 0");
}

// A ring of 4 slots (3 events) driven three times round in every mode, with a pop after every
// second push: what each mode accepts, refuses and evicts is counted exactly.
TEST(ShardManager, SmallRingThroughThreeLapsInEveryMode) {
    // The first four pushes go in and two pops leave 2 events held. Each of the remaining 10 pairs
    // then adds one event and has one refused or evicting, so refusing modes accept 4 + 10 = 14.
    // At the end 14 = 12 popped + 2 held. With eviction, 24 = 12 popped + 10 evicted + 2 held.
    struct Case {
        BackpressureMode mode;
        std::uint64_t accepted, dropped, evicted, popped;
    };
    // 24 pushes, a pop after every second one. From the fifth push on, every pair of pushes meets
    // a ring with one free slot: the first goes in, the second is refused or evicts the oldest.
    const Case cases[] = {
        {BackpressureMode::drop_newest(), 14, 10, 0, 12},
        {BackpressureMode::fail_producer(), 14, 10, 0, 12},
        {BackpressureMode::sample(7), 14, 10, 0, 12},
        {BackpressureMode::drop_oldest(), 24, 10, 10, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode.kind));
        auto m = ShardManager::create(1, 4, c.mode);
        ASSERT_TRUE(m.has_value());
        auto g = (*m)->shard(0);
        std::uint64_t accepted = 0, popped = 0, last_ts = 0;
        std::vector<std::string> out;
        for (std::size_t i = 0; i < 24; ++i) {
            auto r = (*m)->push_raw(0, text(i));
            if (r) {
                ++accepted;
                EXPECT_GT(r->insertion_ts, last_ts);
                last_ts = r->insertion_ts;
            } else {
                EXPECT_EQ(r.error(), c.mode.kind == BackpressureMode::Kind::Sample ? IngestError::sampled()
                                                                                    : IngestError::backpressure());
            }
            // Odd i means that a pair of pushes is complete.
            if (i % 2 == 1) {
                std::lock_guard lk(g->mutex);
                if (auto e = g->shard->pop_oldest()) {
                    ++popped;
                    // Copied into a string, because the view points into an event that is gone
                    // after this block.
                    out.emplace_back(e->raw.view());
                }
            }
        }
        const auto& sc = *g->shard->counters();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(sc.events_ingested.load(), c.accepted);
        EXPECT_EQ(sc.events_dropped.load(), c.dropped);
        EXPECT_EQ((*m)->undispatchable(), c.evicted);
        EXPECT_EQ(popped, c.popped);
        EXPECT_EQ(g->shard->len(), 2u);
        // Every accepted event is popped, evicted or still held, exactly once.
        EXPECT_EQ(accepted, popped + c.evicted + g->shard->len());
        // Evicted events stay in the pushed count. The settled count rises with evictions only:
        // the 12 pops don't show up in it.
        EXPECT_EQ(g->shard->pushed(), accepted);
        EXPECT_EQ(g->shard->settled(), c.evicted);
        // What comes out is in push order.
        for (std::size_t k = 1; k < out.size(); ++k)
            EXPECT_LT(std::stoi(out[k - 1].substr(5)), std::stoi(out[k].substr(5)));
    }
}

// Producers race a consumer that takes events out without their lock, on a ring small enough to
// be full most of the time: every event is counted exactly once (taken out, evicted, refused or
// still held), eviction only counts what it really took, and each producer's events come out in
// its order with strictly increasing timestamps.
TEST(ShardManager, ProducersRacingTheConsumerOnAFullRingCountEveryEventOnce) {
    // One mode that evicts and one that refuses. The last check of the loop holds each to its own
    // way of losing events.
    for (BackpressureMode mode : {BackpressureMode::drop_oldest(), BackpressureMode::drop_newest()}) {
        SCOPED_TRACE(static_cast<int>(mode.kind));
        auto m = ShardManager::create(1, 8, mode);
        ASSERT_TRUE(m.has_value());
        auto g = (*m)->shard(0);
        constexpr int kProducers = 4, kEach = 20'000;
        std::atomic<int> running{kProducers};
        std::atomic<std::uint64_t> accepted{0}, refused{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) {
                    // The number encodes producer and position: 45,003 is producer 2, position
                    // 5,003. The consumer gets them back by division and remainder.
                    if ((*m)->push_raw(0, Bytes::from_string(std::to_string(p * kEach + i))))
                        ++accepted;
                    else
                        ++refused;
                }
                // Lowered after the producer's last push, so a reader that sees 0 knows that no
                // more pushes will come.
                --running;
            });
        std::uint64_t taken = 0, last_ts = 0;
        // Starts at -1 so that position 0 counts as an advance.
        std::vector<int> last_of(kProducers, -1);
        std::vector<InternalEvent> out;
        for (bool more = true; more;) {
            // Read before the pop, not after. If no producer was running and the pop still finds
            // nothing, the ring is empty for good. Read afterwards, a last push could slip in
            // between and stay behind.
            more = running.load() > 0;
            out.clear();
            // Taken without g->mutex on purpose: this is the race under test. Small batches of 3
            // keep the ring of 7 events close to full.
            g->shard->pop_batch(3, out);
            for (const auto& e : out) {
                ASSERT_GT(e.insertion_ts, last_ts);
                last_ts = e.insertion_ts;
                const int v = std::stoi(e.raw.to_string());
                // Greater, not exactly one more: refused and evicted events leave gaps in a
                // producer's sequence.
                ASSERT_GT(v % kEach, last_of[v / kEach]);
                last_of[v / kEach] = v % kEach;
            }
            taken += out.size();
            // A pop that found something is followed by another, so events left after the
            // producers stop are still drained.
            if (!out.empty()) more = true;
        }
        // The totals are compared only after the join, when no counter can change any more.
        for (auto& t : producers) t.join();
        const auto& sc = *g->shard->counters();
        const std::uint64_t evicted = (*m)->undispatchable();
        EXPECT_EQ(accepted + refused, std::uint64_t{kProducers} * kEach);
        EXPECT_EQ(sc.events_ingested.load(), accepted.load());
        EXPECT_EQ(sc.events_dropped.load(), refused.load() + evicted);
        EXPECT_EQ(taken + evicted + g->shard->len(), accepted.load());
        EXPECT_EQ(g->shard->settled(), evicted);
        if (mode.kind == BackpressureMode::Kind::DropOldest) EXPECT_EQ(refused.load(), 0u);
        else EXPECT_EQ(evicted, 0u);
    }
}

}  // namespace
}  // namespace kiv
