#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "util/byte_arena.hpp"

namespace kiv {
namespace {

// However strings are written, kept and dropped, a kept slice never changes: a chunk (current or
// spare) is written again only once no slice of it is alive. Strings larger than a chunk included.
TEST(ByteArena, KeptSlicesNeverChange) {
    for (const std::size_t spares : {0u, 2u}) {
        ByteArena arena(1024, spares);
        std::mt19937 rng(7);
        std::vector<std::pair<Bytes, std::uint8_t>> kept;
        for (int i = 0; i < 2000; ++i) {
            const std::size_t n = rng() % 3 == 0 ? rng() % 3000 : rng() % 200;
            const auto fill = static_cast<std::uint8_t>(i);
            std::memset(arena.reserve(n), fill, n);
            Bytes b = arena.take(n);
            ASSERT_EQ(b.size(), n);
            if (rng() % 4 == 0) kept.emplace_back(std::move(b), fill);
            if (kept.size() > 40) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(rng() % kept.size()));
            for (const auto& [slice, f] : kept) {
                const std::uint8_t* const bytes = slice.data();
                const std::uint8_t* const changed =
                    std::find_if(bytes, bytes + slice.size(), [f = f](std::uint8_t c) { return c != f; });
                ASSERT_EQ(changed, bytes + slice.size())
                    << "spares " << spares << " at " << i << ": byte " << changed - bytes << " of " << slice.size();
            }
        }
    }
}

// A meter counts every chunk from its making until the arena and its last slice let go of it, on
// whatever thread; reserve_within makes no chunk past its limit but still writes a free one again.
TEST(ByteArena, AMeterCountsChunksAliveAndALimitStopsNewOnes) {
    auto meter = std::make_shared<ArenaMeter>(0);
    std::vector<Bytes> kept;
    {
        ByteArena arena(1000, 0, meter);
        ASSERT_NE(arena.reserve_within(600, 2000), nullptr);
        kept.push_back(arena.take(600));
        EXPECT_EQ(meter->load(), 1000u);
        ASSERT_NE(arena.reserve_within(600, 2000), nullptr);  // a second chunk: 2000, at the limit
        kept.push_back(arena.take(600));
        EXPECT_EQ(meter->load(), 2000u);
        EXPECT_EQ(arena.reserve_within(600, 2000), nullptr);  // a third would pass it
        EXPECT_EQ(arena.reserve_within(600, 2999), nullptr);
        EXPECT_NE(arena.reserve_within(300, 2000), nullptr);  // room left in the current chunk
        kept.clear();  // every slice gone: the current chunk is written again, the other freed
        EXPECT_EQ(meter->load(), 1000u);
        EXPECT_NE(arena.reserve_within(600, 0), nullptr);
        EXPECT_EQ(meter->load(), 1000u);
        kept.push_back(arena.take(600));
    }
    EXPECT_EQ(meter->load(), 1000u);  // held by its slice after the arena is gone
    std::thread([&] { kept.clear(); }).join();
    EXPECT_EQ(meter->load(), 0u);
}

}  // namespace
}  // namespace kiv
