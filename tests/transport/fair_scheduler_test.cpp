/*
 * Checks how a scheduler picks the next packet from an urgent queue and from per-stream queues,
 * when it refuses packets, and when it forgets streams. The tests queue one-byte packets whose tag
 * tells where they came from, then read the tags back through next_packet. A stream has to be
 * registered before enqueue accepts packets for it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "transport/fair_scheduler.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;

// A packet whose single byte names where it came from.
QueuedPacket tagged_packet(std::uint8_t tag) {
    return QueuedPacket{Bytes::copy_from(&tag, 1), *SocketAddr::parse("127.0.0.1:9")};
}

// An empty result reads as tag 0, which no test gives to a packet, so a missing packet shows up as
// a mismatch.
std::uint8_t tag_of(const std::optional<QueuedPacket>& p) { return p ? p->bytes[0] : 0; }

TEST(FairScheduler, UrgentPacketsGoFirst) {
    FairScheduler s(16, 8);
    s.register_stream(1, 1);
    ASSERT_TRUE(s.enqueue(1, tagged_packet('s')));
    ASSERT_TRUE(s.enqueue_priority(tagged_packet('p')));
    ASSERT_TRUE(s.enqueue_priority(tagged_packet('q')));
    EXPECT_EQ(tag_of(s.next_packet()), 'p');
    EXPECT_EQ(tag_of(s.next_packet()), 'q');
    EXPECT_EQ(tag_of(s.next_packet()), 's');
    EXPECT_FALSE(s.next_packet());
}

TEST(FairScheduler, WeightsShareEachRound) {
    FairScheduler s(16, 1024);
    s.register_stream(10, 1);
    s.register_stream(20, 0);  // weight 0 counts as 1 ...
    s.register_stream(20, 3);  // ... and registering again sets the weight
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(s.enqueue(10, tagged_packet('a')));
        ASSERT_TRUE(s.enqueue(20, tagged_packet('b')));
    }
    // One round is 64 packets: 16 times weight 1 for stream 10 plus 16 times weight 3 for stream
    // 20. Two rounds take at most 96 of the 200 queued per stream, so neither queue runs dry and
    // skews the shares.
    for (int round = 0; round < 2; ++round) {
        std::map<std::uint8_t, int> got;
        for (int i = 0; i < 64; ++i) ++got[tag_of(s.next_packet())];
        EXPECT_EQ(got['a'], 16) << "round " << round;
        EXPECT_EQ(got['b'], 48) << "round " << round;
    }
}

TEST(FairScheduler, FullOrUnknownQueuesRefuseWithoutBlocking) {
    FairScheduler s(16, 3);
    s.register_stream(1, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(s.enqueue(1, tagged_packet('x')));
        EXPECT_TRUE(s.enqueue_priority(tagged_packet('p')));
    }
    EXPECT_FALSE(s.enqueue(1, tagged_packet('x')));
    EXPECT_FALSE(s.enqueue_priority(tagged_packet('p')));
    EXPECT_FALSE(s.enqueue(2, tagged_packet('x')));  // not registered
    // Exactly the 3 + 3 accepted packets come out, so the refused ones left nothing behind.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(s.next_packet());
    EXPECT_FALSE(s.next_packet());
    EXPECT_TRUE(s.enqueue(1, tagged_packet('x')));  // room again
}

TEST(FairScheduler, CleanupDropsOnlyEmptyQueuesNobodyHolds) {
    FairScheduler s(16, 8);
    s.register_stream(1, 1);                 // empty, unheld: goes
    auto held = s.register_stream(2, 1);     // held by the caller: stays
    s.register_stream(3, 1);
    ASSERT_TRUE(s.enqueue(3, tagged_packet('x')));  // not empty: stays
    int cleanups = 0;
    for (std::uint64_t i = 0; i < FairScheduler::CLEANUP_EVERY; ++i) cleanups += s.begin_pass();
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(s.iterations(), FairScheduler::CLEANUP_EVERY);
    EXPECT_EQ(s.stream_count(), 2u);
    EXPECT_FALSE(s.enqueue(1, tagged_packet('x')));
    EXPECT_TRUE(s.enqueue(2, tagged_packet('x')));
}

TEST(FairScheduler, WaitReturnsOnceSomethingIsQueued) {
    auto rt = rt::testing::make_runtime("kvssched", 2);
    ASSERT_TRUE(rt);
    FairScheduler s(16, 8);
    auto waiter = rt->spawn(s.wait());
    rt->block_on(rt::sleep(5ms));
    EXPECT_FALSE(waiter.is_finished());
    ASSERT_TRUE(s.enqueue_priority(tagged_packet('p')));
    // s is declared after rt and so destroyed first; the task waiting on it is joined here before
    // that.
    EXPECT_TRUE(rt->block_on(rt::testing::join_bounded(waiter)));
}

// EXPECT_DEATH runs the constructor in a child process and matches its error output, so the abort
// does not end the test run.
TEST(FairSchedulerDeathTest, ZeroCapacityStopsTheProcess) {
    EXPECT_DEATH(FairScheduler(16, 0), "capacity must be non-zero");
}

}  // namespace
}  // namespace kiv::transport
