/*
 * Checks how a stream id splits into its two numbers and how two ids are ordered. A split
 * tolerates plus signs and leading zeros but needs two decimal parts that each fit 64 bits.
 * Ordering is numeric when both ids have the same numeric form and falls back to comparing bytes
 * otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include "consumer/stream_id.hpp"

using namespace kiv::consumer;

TEST(StreamId, SplitRedisId) {
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(split_redis_id("1700000000000-3"), P(1700000000000, 3));
    EXPECT_EQ(split_redis_id("+5-+3"), P(5, 3));
    EXPECT_EQ(split_redis_id("007-01"), P(7, 1));
    // This is 2^64 - 1, the largest part that fits; one more, in the list below, is refused
    // instead of wrapping to 0.
    EXPECT_EQ(split_redis_id("18446744073709551615-0"), P(UINT64_MAX, 0));
    for (const char* bad : {"5-", "-5", "1-2-3", "a-1", "+-1", "1-+", "12", "", "18446744073709551616-0", "1--2"})
        EXPECT_FALSE(split_redis_id(bad).has_value()) << bad;
}

TEST(StreamId, Ordering) {
    struct Case {
        const char* a;
        const char* b;
        int want;  // sign of a <=> b
    };
    const Case cases[] = {
        {"1-2", "1-10", -1},
        {"2-0", "1-99", 1},
        {"1-02", "1-2", 0},
        {"10", "9", 1},
        {"7", "007", 0},
        {"7", "+7", 0},
        {"340282366920938463463374607431768211455", "340282366920938463463374607431768211454", 1},
        {"5", "5-0", -1},                      // only one has the dash form: bytewise
        {"10:0", "9:0", -1},                   // point-to-point ids: bytewise
        {"18446744073709551616-0", "2-0", -1}, // first part beyond 64 bits: bytewise
        {"a", "ab", -1},
        {"\xc3\xa9", "z", 1},                  // bytes compare unsigned
        {"", "", 0},
    };
    for (const auto& c : cases) {
        const auto got = compare_stream_ids(c.a, c.b);
        const int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.want) << c.a << " vs " << c.b;
        const auto rev = compare_stream_ids(c.b, c.a);
        // Swapping the arguments must flip the sign, and equal ids must stay equal.
        EXPECT_EQ(rev < 0 ? -1 : rev > 0 ? 1 : 0, -c.want) << c.b << " vs " << c.a;
    }
}
