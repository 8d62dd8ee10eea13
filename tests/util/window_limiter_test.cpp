// The per-key window limiter, on explicit clocks: where a window ends, that keys do not share
// their allowance, and that the number of keys it tracks stays bounded without locking out
// newcomers for longer than it must.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "util/window_limiter.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Limiter = WindowLimiter<std::uint64_t>;
using Clock = Limiter::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

// How many of n events of `key` at `at` go ahead.
int allowed(Limiter& l, std::uint64_t key, Clock::time_point at, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += l.allow_at(key, at) ? 1 : 0;
    return ok;
}

TEST(WindowLimiter, AWindowEndsOneTickAfterItsLengthAndRefusedEventsDoNotProlongIt) {
    Limiter l(3, 1s, 16, t0);
    struct Step {
        const char* what;
        Clock::duration at;
        int events;
        int expect_allowed;
    };
    const Step steps[] = {
        {"the first window's allowance", 0s, 5, 3},
        {"refused all through the window", 500ms, 100, 0},
        {"its last instant is still inside", 1s, 1, 0},
        {"one tick later a new window opens", 1s + 1ns, 4, 3},
        {"the new window counts from its own start", 2s + 1ns, 1, 0},
        {"and ends one tick after its own length", 2s + 2ns, 3, 3},
    };
    for (const auto& s : steps) EXPECT_EQ(allowed(l, 7, t0 + s.at, s.events), s.expect_allowed) << s.what;
}

TEST(WindowLimiter, KeysHaveTheirOwnAllowanceAndTheirOwnWindow) {
    Limiter l(2, 1s, 16, t0);
    EXPECT_EQ(allowed(l, 1, t0, 5), 2);
    EXPECT_EQ(allowed(l, 2, t0 + 600ms, 5), 2);  // key 1's flood takes nothing from key 2
    EXPECT_EQ(allowed(l, 1, t0 + 1100ms, 1), 1);  // key 1's window is over
    EXPECT_EQ(allowed(l, 2, t0 + 1100ms, 1), 0);  // key 2's, opened later, is not
    EXPECT_EQ(allowed(l, 2, t0 + 1601ms, 2), 2);
    EXPECT_EQ(l.size(), 2u);
}

TEST(WindowLimiter, AFullTableRefusesNewcomersUntilQuietKeysAreSweptButServesKnownOnes) {
    Limiter l(1, 1s, 4, t0);
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_TRUE(l.allow_at(k, t0));
    EXPECT_FALSE(l.allow_at(100, t0 + 100ms));  // no room for a fifth key
    EXPECT_TRUE(l.allow_at(0, t0 + 1500ms));     // a tracked key still gets its next window
    EXPECT_EQ(l.size(), 4u);
    // Keys 1 to 3 have been quiet for two windows at t0 + 2 s: the next sweep frees their room.
    EXPECT_FALSE(l.allow_at(101, t0 + 1999ms));
    EXPECT_TRUE(l.allow_at(101, t0 + 2s + 500ms));
    EXPECT_EQ(l.size(), 2u);  // key 0, refreshed at 1.5 s, and key 101
}

TEST(WindowLimiter, AFloodOfNewKeysFreesTheRoomOfQuietOnesWithoutWaitingForTheNextTimedSweep) {
    constexpr std::size_t kBatch = Limiter::SWEEP_THRESHOLD;
    Limiter l(1, 1s, 2 * kBatch, t0);
    for (std::uint64_t k = 0; k < kBatch; ++k) ASSERT_TRUE(l.allow_at(k, t0));
    // A timed sweep at 1.9 s keeps them all: none has been quiet for two windows yet.
    ASSERT_TRUE(l.allow_at(0, t0 + 1900ms));
    ASSERT_EQ(l.size(), kBatch);
    // At 2.1 s, within a window of that sweep, all but key 0 are quiet long enough. Twice as many
    // new keys as there is room for come: the growth itself must sweep rather than refuse them
    // until the timed sweep at 2.9 s.
    int refused = 0;
    for (std::uint64_t k = kBatch; k < 3 * kBatch - 1; ++k) refused += l.allow_at(k, t0 + 2100ms) ? 0 : 1;
    EXPECT_EQ(refused, 0);
    EXPECT_LE(l.size(), 2 * kBatch);
}

}  // namespace
}  // namespace kiv
