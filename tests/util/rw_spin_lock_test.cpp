#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "util/rw_spin_lock.hpp"

namespace kiv {
namespace {

// Writers keep two counters equal under the exclusive lock; readers must never see them differ.
// Readers loop until the writers are done, so a writer starved by readers would hang the test.
TEST(RwSpinLock, ExcludesWritersFromReadersAndEachOther) {
    RwSpinLock mu;
    long a = 0, b = 0;
    std::atomic<int> writers_left{3};
    std::atomic<long> torn{0}, reads{0};
    constexpr int kEach = 20000;
    std::vector<std::thread> ts;
    for (int w = 0; w < 3; ++w) {
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                std::unique_lock lk(mu);
                ++a;
                ++b;
            }
            --writers_left;
        });
    }
    for (int r = 0; r < 3; ++r) {
        ts.emplace_back([&] {
            while (writers_left.load() > 0) {
                std::shared_lock lk(mu);
                if (a != b) ++torn;
                ++reads;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 3L * kEach);
    EXPECT_EQ(b, 3L * kEach);
}

TEST(RwSpinLock, ReadersShareTheLock) {
    RwSpinLock mu;
    std::shared_lock first(mu);
    std::atomic<bool> second_in{false};
    std::thread t([&] {
        std::shared_lock lk(mu);  // would wait forever if readers excluded each other
        second_in = true;
    });
    t.join();
    EXPECT_TRUE(second_in.load());
}

}  // namespace
}  // namespace kiv
