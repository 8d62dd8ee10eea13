// Adaptive batching, driven by a test clock.
#include <gtest/gtest.h>

#include "shard/batch_worker.hpp"
#include "support/failing_alloc.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

std::uint64_t g_now = 0;
std::uint64_t test_clock() noexcept { return g_now; }

constexpr std::uint64_t kMs = 1'000'000;

std::vector<InternalEvent> events(std::size_t n) {
    static const Bytes payload = Bytes::copy_from("{}");
    return std::vector<InternalEvent>(n, InternalEvent{payload, 1, 0});
}

BatchConfig fixed(std::size_t max_size) {
    BatchConfig c;
    c.adaptive = false;
    c.max_size = max_size;
    c.min_size = 1;
    return c;
}

class BatchWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { g_now = 1'000'000 * kMs; }
};

TEST_F(BatchWorkerTest, SizeThresholdWithoutAdaptation) {
    BatchWorker w(4, fixed(10000), 77, &test_clock);
    EXPECT_FALSE(w.add_events({}).has_value());  // nothing open, nothing changes
    EXPECT_FALSE(w.add_events(events(9999)).has_value());
    EXPECT_EQ(w.sample_count(), 0u);
    auto b = w.add_events(events(1));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->events.size(), 10000u);
    EXPECT_EQ(b->shard_id, 4);
    EXPECT_EQ(b->producer_nonce, 77u);
    auto c = w.add_events(events(10000));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->events.size(), 10000u);
}

TEST_F(BatchWorkerTest, BatchesAreNeverSplit) {
    BatchConfig c;  // adaptive: threshold starts at min_size 1000
    BatchWorker w(0, c, 1, &test_clock);
    EXPECT_FALSE(w.add_events(events(999)).has_value());
    auto b = w.add_events(events(1000));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->events.size(), 1999u);
}

TEST_F(BatchWorkerTest, MaxDelayClosesTheOpenBatch) {
    BatchWorker w(0, fixed(10000), 1, &test_clock);
    EXPECT_EQ(w.time_limit(), 10ms);
    EXPECT_FALSE(w.add_events(events(5)).has_value());
    g_now += 4 * kMs;
    EXPECT_EQ(w.time_limit(), 6ms);
    EXPECT_FALSE(w.check_timeout().has_value());
    g_now += 6 * kMs;
    EXPECT_EQ(w.time_limit(), 0ms);
    auto b = w.add_events({});  // the wait timed out
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->events.size(), 5u);
    EXPECT_FALSE(w.has_open_batch());

    // A vector arriving after max_delay closes together with the open batch.
    EXPECT_FALSE(w.add_events(events(3)).has_value());
    g_now += 11 * kMs;
    auto late = w.add_events(events(2));
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->events.size(), 5u);
}

TEST_F(BatchWorkerTest, SequencesAndNonce) {
    BatchWorker w(2, fixed(250), 0, &test_clock);
    auto a = w.add_events(events(250));
    auto b = w.add_events(events(300));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->first_sequence, 0u);
    EXPECT_EQ(b->first_sequence, 250u);
    EXPECT_EQ(a->producer_nonce, 1u);  // 0 is carried as 1
    EXPECT_EQ(w.next_sequence(), 550u);
    EXPECT_FALSE(w.close_now().has_value());
    (void)w.add_events(events(7));
    auto last = w.close_now();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->first_sequence, 550u);
}

// Feeds 1001 events every millisecond (1,001,000 events/s) for `ms` milliseconds and returns the
// threshold after each change, with the tick it changed at.
std::vector<std::pair<int, std::uint64_t>> steady_traffic(BatchWorker& w, int ms) {
    std::vector<std::pair<int, std::uint64_t>> changes;
    std::uint64_t last = w.current_batch_size();
    for (int tick = 1; tick <= ms; ++tick) {
        g_now += kMs;
        (void)w.add_events(events(1001));
        if (w.current_batch_size() != last) {
            last = w.current_batch_size();
            changes.emplace_back(tick, last);
        }
    }
    return changes;
}

BatchConfig adaptive_config() {
    BatchConfig c;
    c.max_delay = 10s;
    c.max_size = 1000000;
    return c;
}

// Each recomputation (at most one per 10 ms) moves the threshold a quarter of the way to the target,
// here 5005 events per 5 ms clamped to max_size 5000.
TEST_F(BatchWorkerTest, AdaptiveSizeFollowsTheRate) {
    BatchConfig c = adaptive_config();
    c.max_size = 5000;
    BatchWorker w(0, c, 1, &test_clock);
    auto changes = steady_traffic(w, 66);
    const std::vector<std::pair<int, std::uint64_t>> expected = {{11, 2000}, {22, 2750}, {33, 3312},
                                                                 {44, 3734}, {55, 4050}, {66, 4287}};
    EXPECT_EQ(changes, expected);
}

TEST_F(BatchWorkerTest, SlowOrPausedTrafficReturnsTowardsMinimum) {
    BatchWorker w(0, adaptive_config(), 1, &test_clock);
    // Fewer than 200 events/s: target 0, clamped to min_size.
    for (int i = 0; i < 3; ++i) {
        g_now += 20 * kMs;
        (void)w.add_events(events(1));
        EXPECT_EQ(w.current_batch_size(), 1000u);
    }
    (void)steady_traffic(w, 40);
    const std::uint64_t high = w.current_batch_size();
    ASSERT_GT(high, 1000u);
    // After a pause longer than the window only one sample remains: the target is min_size.
    g_now += 500 * kMs;
    (void)w.add_events(events(1));
    EXPECT_EQ(w.sample_count(), 1u);
    EXPECT_EQ(w.current_batch_size(), (1000 + 3 * high) / 4);
}

TEST_F(BatchWorkerTest, SampleWindowIsBounded) {
    BatchWorker w(0, adaptive_config(), 1, &test_clock);
    for (int i = 0; i < 1500; ++i) {
        g_now += 1000;  // 1 us apart: all inside the 100 ms window
        (void)w.add_events(events(1));
    }
    EXPECT_EQ(w.sample_count(), BatchWorker::kMaxSamples);
}

// A batch that reaches its size closes even when the rate sample of its last events finds no
// memory: the sample is skipped, not the close (which would wait for max_delay).
TEST_F(BatchWorkerTest, ABatchClosesAtItsSizeWhenItsSampleFindsNoMemory) {
    BatchConfig c;  // adaptive: each addition makes a sample; the size starts at min_size
    c.min_size = 5;
    BatchWorker w(0, c, 1, &test_clock);
    auto& buf = w.buffer_with_room(5);
    const auto more = events(5);
    buf.insert(buf.end(), more.begin(), more.end());
    const std::uint64_t failed = test::allocations_failed();
    test::fail_allocations_from(1);  // the first sample's store
    std::optional<Batch> b;
    EXPECT_NO_THROW(b = w.commit_appended(5));
    test::fail_allocations_from(0);
    EXPECT_EQ(test::allocations_failed(), failed + 1);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->events.size(), 5u);
}

// Events appended straight into the buffer close the same batches, at the same moments, as the
// same runs handed in as vectors, with the adaptive threshold and max_delay both in play.
TEST_F(BatchWorkerTest, EventsTakenStraightIntoTheBufferBatchLikeAddedVectors) {
    struct Step {
        std::size_t n;
        std::uint64_t advance_ms;
    };
    const Step steps[] = {{0, 0},   {300, 1}, {0, 4},  {800, 1}, {1000, 2}, {0, 11}, {0, 0},
                          {5, 30},  {999, 1}, {1, 0},  {0, 12},  {2500, 3}, {7, 1}};
    BatchWorker vectors(3, BatchConfig{}, 9, &test_clock);
    BatchWorker straight(3, BatchConfig{}, 9, &test_clock);
    std::vector<std::size_t> from_vectors, from_straight;
    for (const Step& s : steps) {
        g_now += s.advance_ms * kMs;
        if (auto b = vectors.add_events(events(s.n))) from_vectors.push_back(b->events.size());
        auto& buf = straight.buffer_with_room(s.n);
        const std::size_t before = buf.size();
        const auto more = events(s.n);
        buf.insert(buf.end(), more.begin(), more.end());
        EXPECT_GE(buf.capacity(), before + s.n);
        if (auto b = straight.commit_appended(s.n)) {
            from_straight.push_back(b->events.size());
            EXPECT_EQ(b->first_sequence + b->events.size(), straight.next_sequence());
        }
        EXPECT_EQ(straight.buffered(), vectors.buffered());
        EXPECT_EQ(straight.current_batch_size(), vectors.current_batch_size());
    }
    EXPECT_EQ(from_straight, from_vectors);
    EXPECT_GE(from_vectors.size(), 3u);  // the steps close batches by size and by age
}

}  // namespace
}  // namespace kiv
