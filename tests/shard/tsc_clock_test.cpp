// The counter-based clock stays on the monotonic clock's timeline once it has taken over.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shard/tsc_clock.hpp"
#include "util/clock.hpp"

using namespace kiv;

TEST(TscClock, TracksTheMonotonicClockOnceCalibrated) {
    // Calibration ends with the first reading after kCalibrationNs of use.
    for (int i = 0; i < 10'000 && tsc::source() == tsc::Source::Pending; ++i) {
        (void)tsc::now_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (tsc::source() != tsc::Source::Counter) GTEST_SKIP() << "the processor's counter is not usable here";

    // Bracketed by monotonic readings, with 1 ms for the scale's error over this test's life.
    constexpr std::uint64_t kSlack = 1'000'000;
    std::uint64_t prev = 0;
    for (int i = 0; i < 200'000; ++i) {
        const std::uint64_t before = clock::mono_ns();
        const std::uint64_t t = tsc::now_ns();
        const std::uint64_t after = clock::mono_ns();
        ASSERT_GE(t + kSlack, before) << i;
        ASSERT_LE(t, after + kSlack) << i;
        // A thread moved to another processor may see its counter trail by the counters' skew.
        ASSERT_GE(t + 1000, prev) << i;
        prev = t;
        if (i % 50'000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
