#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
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
                for (std::size_t k = 0; k < slice.size(); ++k) ASSERT_EQ(slice[k], f) << "spares " << spares << " at " << i;
            }
        }
    }
}

}  // namespace
}  // namespace kiv
