#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/redis/dedup.hpp"

using kiv::RedisStreamDedup;

TEST(RedisStreamDedup, SlidingWindowInOrderOfFirstInsertion) {
    struct Case {
        std::size_t capacity;
        std::vector<std::string> ids;
        std::vector<bool> duplicate;
    };
    const Case cases[] = {
        {1, {"x", "x", "y", "x"}, {false, true, false, false}},
        // A repeat does not refresh x: it is still the oldest and goes first.
        {2, {"x", "y", "x", "z", "x", "y"}, {false, false, true, false, false, false}},
        // Ids are compared byte for byte; the empty text is an id like any other.
        {8, {"a", "A", "", "", "a "}, {false, false, false, true, false}},
    };
    for (const auto& c : cases) {
        auto d = RedisStreamDedup::with_capacity(c.capacity);
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(d.is_duplicate(c.ids[i]), c.duplicate[i]) << "capacity " << c.capacity << " step " << i;
            EXPECT_LE(d.len(), c.capacity);
        }
    }
}

TEST(RedisStreamDedup, CapacityBoundsAndClear) {
    EXPECT_EQ(RedisStreamDedup::with_capacity(0).capacity(), 1u);
    EXPECT_EQ(RedisStreamDedup::with_capacity(20'000'000).capacity(), 16'777'216u);

    auto d = RedisStreamDedup::with_capacity(3);
    EXPECT_TRUE(d.is_empty());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i) d.is_duplicate("id-" + std::to_string(i));
        EXPECT_EQ(d.len(), 3u);
        // Exactly the last three are remembered, long ids (no small-string storage) included.
        EXPECT_TRUE(d.is_duplicate("id-9"));
        EXPECT_TRUE(d.is_duplicate("id-7"));
        EXPECT_FALSE(d.is_duplicate(std::string(100, 'L') + std::to_string(round)));
        d.clear();
        EXPECT_EQ(d.len(), 0u);
        EXPECT_TRUE(d.is_empty());
        EXPECT_EQ(d.capacity(), 3u);
        EXPECT_FALSE(d.is_duplicate("id-9"));
        d.clear();
    }
}
