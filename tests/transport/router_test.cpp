/*
 * Drives a KivRouter over real loopback UDP sockets on a small runtime. Packets are queued in the
 * router's scheduler, start spawns a task that sends them, and clearing the running flag or
 * calling stop ends that task. The other tests fail the allocations of a start one by one, and
 * make the bind fail at create.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "transport/support/loopback.hpp"
#include "transport/router.hpp"
#include "transport/socket.hpp"
#include "support/failing_alloc.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;

TEST(KivRouter, SendsQueuedPacketsInOrderAndStopsOnItsFlag) {
    auto rt = rt::testing::make_runtime("kvsrouter", 2);
    ASSERT_TRUE(rt);
    auto router = rt->block_on(KivRouter::create(RouterConfig{.local_id = 77}));
    ASSERT_TRUE(router) << router.error().display();
    auto sink = rt->block_on(KivSocket::with_config({*SocketAddr::parse(testing::loopback_any()), 1 << 20, 1 << 20}));
    ASSERT_TRUE(sink);
    EXPECT_TRUE((*router)->local_addr().is_v4());
    EXPECT_NE((*router)->local_addr().port(), 0);
    EXPECT_EQ((*router)->table()->local_id(), 77u);
    EXPECT_FALSE((*router)->running()->load());

    auto& sched = *(*router)->scheduler();
    sched.register_stream(5, 1);
    const SocketAddr to = (*sink)->local_addr();
    // Everything is queued before start, so the order on the wire comes from the scheduler and not
    // from timing.
    for (std::uint8_t t : {'a', 'b', 'c'}) ASSERT_TRUE(sched.enqueue(5, QueuedPacket{Bytes::copy_from(&t, 1), to}));
    // Queued last but expected first: a, b, c and then 1, 2 arrive as "12abc".
    for (std::uint8_t t : {'1', '2'}) ASSERT_TRUE(sched.enqueue_priority(QueuedPacket{Bytes::copy_from(&t, 1), to}));

    auto task = (*router)->start(*rt);
    ASSERT_TRUE(task.valid());
    EXPECT_FALSE((*router)->start(*rt).valid());  // already running: nothing spawned

    std::string order;
    // Socket and address are parameters, not captures, so the coroutine frame holds its own
    // copies; order is a reference and outlives the blocking call.
    rt->block_on([](std::shared_ptr<KivSocket> s, SocketAddr router, std::string& order) -> rt::Task<void> {
        for (int i = 0; i < 5; ++i) {
            auto d = co_await rt::timeout(30s, s->recv_from());
            // A timeout or a failed receive ends early, and the short string then fails the
            // comparison below.
            if (!d || !*d) co_return;
            EXPECT_EQ((*d)->from, router);  // sent on the router's own socket
            order += static_cast<char>((*d)->bytes[0]);
        }
    }(*sink, (*router)->local_addr(), order));
    EXPECT_EQ(order, "12abc");

    (*router)->running()->store(false);
    EXPECT_TRUE(rt->block_on(rt::testing::join_bounded(task)));
}

// Every allocation of a start, failed in turn: the start throws and leaves the router not running,
// so a later start runs it; a start marked running before its task existed refused every later one.
TEST(KivRouter, AStartThatFailsLeavesItStoppedAndALaterStartRunsIt) {
    auto rt = rt::testing::make_runtime("kvsrouters", 1);
    ASSERT_TRUE(rt);
    int failed_starts = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_LT(n, 1000);
        auto router = rt->block_on(KivRouter::create(RouterConfig{.local_id = 77}));
        ASSERT_TRUE(router) << router.error().display();
        const auto before = kiv::test::allocations_failed();
        rt::JoinHandle<void> task;
        // Armed only after create, so the count covers the allocations of start alone.
        kiv::test::fail_allocations_from(n);
        try {
            task = (*router)->start(*rt);
        } catch (const std::bad_alloc&) {
            ++failed_starts;
            EXPECT_FALSE((*router)->running()->load());
        }
        kiv::test::fail_allocations_from(0);
        // Compared by counter, not by the exception, so a failed allocation that start survives
        // still counts as a hit.
        const bool hit = kiv::test::allocations_failed() != before;
        // After a throw the handle is still empty, so the same router is started again.
        if (!task.valid()) task = (*router)->start(*rt);
        ASSERT_TRUE(task.valid()) << "a later start was refused";
        EXPECT_TRUE((*router)->running()->load());
        (*router)->stop();
        EXPECT_TRUE(rt->block_on(rt::testing::join_bounded(task)));
        if (!hit) break;  // the start made fewer than n allocations
    }
    // Without this, a start that never threw would pass with nothing tested.
    EXPECT_GT(failed_starts, 0);
}

TEST(KivRouter, BindFailureIsReturned) {
    auto rt = rt::testing::make_runtime("kvsrouterb", 1);
    ASSERT_TRUE(rt);
    // An address from a range reserved for documentation, which no local interface should have.
    auto r = rt->block_on(KivRouter::create(RouterConfig{.bind_addr = *SocketAddr::parse("192.0.2.1:0")}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EADDRNOTAVAIL);
}

}  // namespace
}  // namespace kiv::transport
