// The adapter's receiver task over a real receive thread on loopback: what a wait of its that fails,
// and the end of the thread, do to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "adapter/kiv/receiver_task.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "support.hpp"
#include "support/failing_alloc.hpp"
#include "transport/batched_transport.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using test::eventually;

rt::Task<bool> receive_threw(std::shared_ptr<rt::Channel<int>> ch) {
    try {
        (void)co_await ch->recv();
    } catch (const std::bad_alloc&) {
        co_return true;
    }
    co_return false;
}

// The size of the node a task allocates for a wait on a runtime primitive, as the receiver task's
// wait on its channel: each size is failed in turn around a receive that has to wait, until the
// receive fails. The receive runs on this thread (whose loop a first run has made), so it makes the
// only allocations here; its sender is a plain thread, started before anything is armed.
std::size_t wait_node_size() {
    auto probe = *rt::Runtime::create("kiv-probe", 1);
    (void)probe->run_on_caller(rt::sleep(0ns));
    for (std::size_t n = 8; n <= 1024; n += 8) {
        auto ch = rt::make_channel<int>(0);
        std::thread sender([ch] { (void)ch->blocking_send(1); });
        kiv::test::fail_sized(n, n);
        bool failed = false;
        try {
            failed = probe->run_on_caller(receive_threw(ch));
        } catch (const std::bad_alloc&) {
            // Failed past the task, out of the loop (a runtime that makes the node only once the
            // task is suspended): the task's frames, which hold the channel's lock, are destroyed
            // by the next run of the loop.
            failed = true;
            (void)probe->run_on_caller(rt::sleep(0ns));
        }
        kiv::test::fail_sized(0, 0);
        ch->close();  // a sender whose receive failed waits still
        sender.join();
        if (failed) return n;
    }
    return 0;
}

// A receive thread that counts the datagrams it is given, its session, and a socket sending to it.
class ReceiverTask : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = rt::testing::make_runtime("kiv-hold", 1);
        ASSERT_TRUE(rt_);
        for (auto* s : {&socket_, &sender_}) {
            const auto any = *SocketAddr::parse(testing::loopback_any());
            auto made = rt_->block_on(KivSocket::with_config({any, 1 << 20, 1 << 20}));
            ASSERT_TRUE(made) << made.error().display();
            *s = std::move(*made);
        }
        session_ = KivSession::create(SessionKeys{}, sender_->local_addr(), 1, false);
    }

    std::unique_ptr<BatchedPacketReceiver> start_receiver() {
        auto r = BatchedPacketReceiver::create(socket_, [this](Datagram&) { handled_.fetch_add(1); });
        EXPECT_TRUE(r) << r.error().display();
        return r ? std::move(*r) : nullptr;
    }

    rt::JoinHandle<void> hold(std::unique_ptr<BatchedPacketReceiver> receiver) {
        return rt_->spawn(hold_receiver(std::move(receiver), session_, loops_));
    }

    // Whether a datagram sent now is handled.
    bool still_receiving() {
        const int before = handled_.load();
        const std::uint8_t one[1] = {1};
        if (!rt_->block_on(sender_->send_to(one, socket_->local_addr()))) return false;
        return eventually([&] { return handled_.load() > before; });
    }

    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<KivSocket> socket_, sender_;
    std::shared_ptr<KivSession> session_;
    std::shared_ptr<KivLoopCounters> loops_ = std::make_shared<KivLoopCounters>();
    std::atomic<int> handled_{0};
};

// The wait cannot even begin (no memory for its node): it is given up, counted and begun again, so
// the task keeps the receiver and its thread, until cancelled.
TEST_F(ReceiverTask, KeepsTheThreadWhenItsWaitFails) {
    const std::size_t node = wait_node_size();
    ASSERT_NE(node, 0u) << "no size failed a channel's receive";
    auto receiver = start_receiver();
    ASSERT_TRUE(receiver && still_receiving());
    const std::uint64_t failed = kiv::test::allocations_failed();
    kiv::test::fail_sized(node, node);
    auto task = hold(std::move(receiver));
    ASSERT_TRUE(eventually([] { return !kiv::test::sized_failure_armed(); }));
    ASSERT_EQ(kiv::test::allocations_failed(), failed + 1);
    EXPECT_TRUE(eventually([&] { return loops_->rounds_given_up.load() == 1; }))
        << loops_->rounds_given_up.load() << " rounds given up";
    EXPECT_TRUE(still_receiving()) << "the receiver was let go";
    EXPECT_TRUE(session_->active());
    task.abort();
    auto r = rt_->block_on(rt::testing::join_bounded(task));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
    EXPECT_TRUE(eventually([&] { return socket_.use_count() == 1; })) << "cancelled, the task kept the receiver";
}

// A thread that ended by itself (here it could not make its first buffers: the list a read hands
// over, of a size nothing else allocates) leaves the adapter deaf: the session is marked inactive.
TEST_F(ReceiverTask, MarksTheSessionInactiveWhenTheThreadEnds) {
    const std::size_t list = BatchedTransport::BATCH_SIZE * sizeof(Datagram);
    const std::uint64_t failed = kiv::test::allocations_failed();
    kiv::test::fail_sized(list, list);
    auto receiver = start_receiver();
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(eventually([&] { return receiver->thread_ended(); }));
    ASSERT_EQ(kiv::test::allocations_failed(), failed + 1);
    auto task = hold(std::move(receiver));
    auto r = rt_->block_on(rt::testing::join_bounded(task));
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_FALSE(session_->active());
    EXPECT_EQ(loops_->rounds_given_up.load(), 0u);
}

}  // namespace
}  // namespace kiv::transport
