// The in-flight guard: marks per thread, a shared slot past the limit, and the stop handshake.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/in_flight.hpp"
#include "bus/support.hpp"

namespace kiv {
namespace {

TEST(InFlightGuard, CountsCallsPerThreadAndAcrossGuards) {
    InFlightGuard a, b;
    auto* sa = a.enter();
    auto* sb = b.enter();  // switching guards does not lose the first slot
    EXPECT_EQ(a.busy(), 1u);
    EXPECT_EQ(b.busy(), 1u);
    a.leave(sa);
    EXPECT_EQ(a.enter(), sa);  // the same thread keeps its slot
    a.leave(sa);
    b.leave(sb);
    EXPECT_EQ(a.busy(), 0u);
    EXPECT_EQ(b.busy(), 0u);
    EXPECT_EQ(a.slot_count(), 1u);

    // Past the limit threads share one slot; every mark is still counted.
    InFlightGuard small(1);
    auto* mine = small.enter();
    std::atomic<int> step{0};
    std::thread other([&] {
        auto* s = small.enter();
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        small.leave(s);
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_EQ(small.busy(), 2u);
    EXPECT_EQ(small.slot_count(), 1u);
    step = 2;
    other.join();
    small.leave(mine);
    EXPECT_EQ(small.busy(), 0u);
}

// Producers mark, then read the stop flag; the stopper sets it, fences, then waits for zero.
// No producer may still be between its check and its leave once the stopper saw zero.
TEST(InFlightGuard, StopHandshakeLetsNothingThrough) {
    for (int round = 0; round < 50; ++round) {
        InFlightGuard g(4);  // 8 producers: half of them share the slot
        std::atomic<bool> stop{false};
        std::atomic<bool> stopped_seen_zero{false};
        std::atomic<int> late{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < 8; ++p)
            producers.emplace_back([&] {
                for (;;) {
                    auto* s = g.enter();
                    if (stop.load(std::memory_order_acquire)) {
                        g.leave(s);
                        return;
                    }
                    if (stopped_seen_zero.load(std::memory_order_acquire)) ++late;
                    g.leave(s);
                }
            });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop.store(true, std::memory_order_seq_cst);
        InFlightGuard::fence_for_stop();
        while (g.busy() != 0) std::this_thread::yield();
        stopped_seen_zero.store(true, std::memory_order_release);
        for (auto& t : producers) t.join();
        ASSERT_EQ(late.load(), 0) << "round " << round;
    }
}

// A stopper's wait ends with the last call to leave, long before its budget, whether it waits as
// a task or as a thread, and with false once the budget is spent while a call stays in.
TEST(InFlightGuard, StopWaitEndsWhenTheLastCallLeaves) {
    using namespace std::chrono_literals;
    auto rt = test::make_runtime(2);
    using Wait = std::function<bool(InFlightGuard&, std::chrono::nanoseconds)>;
    const std::pair<const char*, Wait> waits[] = {
        {"task", [&](InFlightGuard& g, std::chrono::nanoseconds b) { return rt->block_on(g.wait_idle(b)); }},
        {"thread", [](InFlightGuard& g, std::chrono::nanoseconds b) { return g.wait_idle_blocking(b); }},
    };
    for (const auto& [name, wait] : waits) {
        SCOPED_TRACE(name);
        InFlightGuard g(1);  // the second caller uses the shared slot
        std::atomic<bool> release{false};
        std::vector<std::thread> callers;
        std::atomic<int> entered{0};
        for (int i = 0; i < 2; ++i)
            callers.emplace_back([&] {
                auto* s = g.enter();
                ++entered;
                while (!release.load()) std::this_thread::sleep_for(1ms);
                g.leave(s);
            });
        while (entered.load() < 2) std::this_thread::yield();
        g.begin_stop();
        EXPECT_FALSE(wait(g, 20ms));  // both calls still in
        std::thread releaser([&] {
            std::this_thread::sleep_for(20ms);
            release.store(true);
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait(g, 60s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
        EXPECT_EQ(g.busy(), 0u);
        releaser.join();
        for (auto& t : callers) t.join();
        EXPECT_TRUE(wait(g, 0ns));  // idle: at once, whatever the budget
    }
}

}  // namespace
}  // namespace kiv
