// Pooled copies: what a copy holds stays intact while its chunk is filled and replaced, and
// outlives the thread that made it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "util/pooled_bytes.hpp"

using namespace kiv;

namespace {
std::string pattern(std::size_t len, char seed) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}
}  // namespace

TEST(PooledBytes, CopiesHoldTheirBytesWhileChunksFillAndTurnOver) {
    EXPECT_TRUE(copy_pooled("x", 0).empty());
    // Sizes around the alignment step and the pooling limit; each kept while far more bytes
    // than a chunk holds are copied after it.
    const std::size_t sizes[] = {1, 7, 8, 9, 100, kPooledMax - 1, kPooledMax, kPooledMax + 1};
    std::vector<std::pair<std::string, Bytes>> kept;
    for (std::size_t round = 0; round < 4 * kPooledChunk / 100; ++round) {
        for (std::size_t len : sizes) {
            std::string want = pattern(len, static_cast<char>('a' + round % 20));
            Bytes b = copy_pooled(want.data(), want.size());
            ASSERT_EQ(b.size(), len);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 8, 0u);
            if (round % 50 == 0) kept.emplace_back(std::move(want), std::move(b));
        }
    }
    for (const auto& [want, b] : kept) EXPECT_EQ(b.view(), want);
}

TEST(PooledBytes, SmallCopiesShareAChunkAndLargeOnesDoNot) {
    Bytes a = copy_pooled("first", 5);
    Bytes b = copy_pooled("second", 6);
    EXPECT_GE(a.use_count(), 3);  // a, b and this thread's open chunk
    EXPECT_EQ(a.use_count(), b.use_count());
    const std::string big = pattern(kPooledMax + 1, 'k');
    EXPECT_EQ(copy_pooled(big.data(), big.size()).use_count(), 1);
}

TEST(PooledBytes, CopiesOutliveTheThreadThatMadeThem) {
    std::vector<Bytes> out;
    std::thread([&] {
        for (int i = 0; i < 1000; ++i) {
            const std::string s = std::to_string(i);
            out.push_back(copy_pooled(s.data(), s.size()));
        }
    }).join();
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(out[i].view(), std::to_string(i));
}
