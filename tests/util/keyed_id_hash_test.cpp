// The hash of ids that outsiders choose: the inlined word form is SipHash-1-3 itself, and ids
// picked to agree in the bits a plain table would use still spread over shards and positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "util/hash.hpp"
#include "util/keyed_id_hash.hpp"
#include "util/little_endian.hpp"
#include "util/sharded_map.hpp"

namespace kiv {
namespace {

TEST(KeyedIdHash, WordsHashAsTheirLittleEndianBytes) {
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    const std::uint64_t a = 0x1122334455667788ull, b = 0x99aabbccddeeff00ull;
    std::uint8_t bytes[16];
    le::put_u64(bytes, a);
    le::put_u64(bytes + 8, b);
    EXPECT_EQ(hash::siphash13_words(k0, k1, a), hash::siphash13(k0, k1, bytes, 8));
    EXPECT_EQ(hash::siphash13_words(k0, k1, a, b), hash::siphash13(k0, k1, bytes, 16));
    EXPECT_EQ(keyed::words(a), keyed::bytes(bytes, 8));
}

TEST(KeyedIdHash, IdsThatShareBitsStillSpreadOverShardsAndPositions) {
    using Map = ShardedMap<std::uint64_t, int>;
    constexpr int kIds = 1024;
    struct Family {
        const char* name;
        int shift;  // ids are (i << shift) | a fixed pattern: they differ only in those bits
    };
    const Family families[] = {{"counting", 0}, {"top 16 bits", 48}, {"bits 32 to 47", 32}, {"bits 8 to 23", 8}};
    for (const auto& f : families) {
        std::set<std::size_t> shards, low, high;
        for (std::uint64_t i = 0; i < kIds; ++i) {
            const std::uint64_t id = (i << f.shift) | (f.shift ? 0x5a : 0);
            const std::uint64_t h = KeyedIdHash{}(id);
            shards.insert(Map::shard_of(id));
            low.insert(h & 0x3ff);  // a power-of-two bucket or slot index
            high.insert(h >> 54);   // a flat table's group index
        }
        EXPECT_EQ(shards.size(), 16u) << f.name;
        // 1,024 random draws from 1,024 values give about 647 distinct ones.
        EXPECT_GT(low.size(), 550u) << f.name;
        EXPECT_GT(high.size(), 550u) << f.name;
    }
}

}  // namespace
}  // namespace kiv
