// The receive thread on real loopback sockets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "socket_support.hpp"
#include "transport/support/loopback.hpp"
#include "transport/batched_receiver.hpp"
#include "transport/batched_transport.hpp"
#include "transport/socket.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using testing::any_port;
using testing::payload;
using Clock = std::chrono::steady_clock;

// Polls `cond` until it holds or a generous deadline passes.
template <class F>
bool eventually(F cond) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// Bytes queued in the kernel's receive buffer.
int queued_bytes(int fd) {
    int n = -1;
    ::ioctl(fd, SIOCINQ, &n);
    return n;
}

// The id of this process's thread called `name`, if there is one.
std::optional<std::string> thread_named(const std::string& name) {
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == name) found = e->d_name;
    }
    ::closedir(d);
    return found;
}

// How often a thread of this process gave up the processor itself: went to sleep waiting for
// something. Preemption (an involuntary switch) is not counted: a loaded machine decides that.
std::uint64_t voluntary_switches(const std::string& tid) {
    std::ifstream f("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(line.find(':') + 1));
    }
    return 0;
}

// What a thread of this process is doing, as the kernel shows it: its state, the kernel function
// it sleeps in, and the number of the system call it is in ("running" while it runs, -1 when it
// is stopped outside one).
struct ThreadWait {
    char state = '?';
    std::string wchan, syscall;
    bool operator==(const ThreadWait&) const = default;
    bool asleep_in_a_system_call() const {
        return state == 'S' && !syscall.empty() && std::isdigit(static_cast<unsigned char>(syscall[0]));
    }
};

ThreadWait thread_wait(const std::string& tid) {
    const std::string dir = "/proc/self/task/" + tid + "/";
    ThreadWait w;
    std::ifstream stat(dir + "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (comm) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    if (const auto close = line.rfind(')'); close != std::string::npos && close + 2 < line.size()) {
        w.state = line[close + 2];
    }
    std::ifstream(dir + "wchan") >> w.wchan;
    std::ifstream(dir + "syscall") >> w.syscall;
    return w;
}

// Whether the thread sleeps in the kernel, in the same wait on two looks a moment apart: it has
// settled into a wait rather than passing through one on its way.
bool settled_in_a_wait(const std::string& tid) {
    const ThreadWait first = thread_wait(tid);
    if (!first.asleep_in_a_system_call()) return false;
    std::this_thread::sleep_for(2ms);
    return thread_wait(tid) == first;
}

std::vector<std::uint8_t> numbered(std::uint32_t i, std::size_t size = 32) {
    auto v = payload(size, static_cast<std::uint8_t>(i));
    std::memcpy(v.data(), &i, sizeof i);
    return v;
}

std::uint32_t number_of(const Datagram& d) {
    std::uint32_t i = 0;
    std::memcpy(&i, d.bytes.data(), sizeof i);
    return i;
}

class BatchedReceiverTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        rt_ = rt::testing::make_runtime("kvsbatch", 2);
        ASSERT_TRUE(rt_);
        sender_ = bind();
        socket_ = bind();
        ASSERT_TRUE(sender_ && socket_);
        auto r = BatchedPacketReceiver::create(socket_);
        ASSERT_TRUE(r) << r.error().display();
        receiver_ = std::move(*r);
    }
    void TearDown() override {
        receiver_.reset();
        socket_.reset();
        sender_.reset();
    }
    std::shared_ptr<KivSocket> bind() {
        auto s = rt_->block_on(KivSocket::with_config({any_port(GetParam()), 1 << 20, 1 << 20}));
        EXPECT_TRUE(s) << (s ? "" : s.error().display());
        return s ? *s : nullptr;
    }
    void send(const std::vector<std::uint8_t>& data) {
        auto r = rt_->block_on(sender_->send_to(data, socket_->local_addr()));
        ASSERT_TRUE(r) << r.error().display();
    }
    std::optional<Datagram> recv() {
        auto r = rt_->block_on(rt::timeout(30s, receiver_->recv()));
        return r ? *r : std::nullopt;
    }
    // Sends numbered datagrams in paced rounds (loopback drops bursts beyond the kernel buffer) until
    // the channel is full, then more than one batch on top. Once the channel is full the thread reads
    // at most one more batch before it parks, so from then on datagrams stay waiting in the kernel
    // however long nobody takes, whatever the scheduling. Returns how many were sent.
    std::uint32_t fill_until_parked() {
        constexpr auto cap = BatchedPacketReceiver::CHANNEL_CAPACITY;
        std::uint32_t sent = 0;
        while (sent < 20 * cap && receiver_->pending() < cap) {
            for (int i = 0; i < 32; ++i) send(numbered(sent++));
            // Each round is read (or the channel is full) before the next goes out.
            if (!eventually([&] {
                    return receiver_->pending() == cap || queued_bytes(socket_->native_handle()) <= 0;
                })) {
                break;
            }
        }
        if (receiver_->pending() < cap) return sent;
        for (std::size_t i = 0; i < 4 * BatchedTransport::BATCH_SIZE; ++i) send(numbered(sent++));
        return sent;
    }

    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<KivSocket> sender_, socket_;
    std::unique_ptr<BatchedPacketReceiver> receiver_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, BatchedReceiverTest, ::testing::Values(testing::own_loopback_v4().c_str(), "::1"));

TEST_P(BatchedReceiverTest, DeliversInOrderWithSourceAndCutsLongDatagrams) {
    EXPECT_TRUE(eventually([] { return thread_named("kiv-batch-recv").has_value(); }));
    for (std::uint32_t i = 0; i < 100; ++i) send(numbered(i, 16 + i));
    auto big = payload(9000, 3);
    send(big);
    for (std::uint32_t i = 0; i < 100; ++i) {
        auto d = recv();
        ASSERT_TRUE(d);
        EXPECT_EQ(number_of(*d), i);
        EXPECT_EQ(d->bytes.size(), 16 + i);
        EXPECT_EQ(d->from, sender_->local_addr());
    }
    auto d = recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes.to_vector(), std::vector<std::uint8_t>(big.begin(), big.begin() + MAX_PACKET_SIZE));
    EXPECT_EQ(receiver_->foreign_dropped(), 0u);
}

// An idle thread waits in the kernel for the socket, not on a timer: it is not woken while nothing
// arrives, takes a datagram when one lands, and still ends at once when dropped.
TEST_P(BatchedReceiverTest, IdleThreadSleepsUntilADatagramArrives) {
    std::optional<std::string> tid;
    ASSERT_TRUE(eventually([&] { return (tid = thread_named("kiv-batch-recv")).has_value(); }));
    ASSERT_TRUE(eventually([&] { return settled_in_a_wait(*tid); }))
        << "never seen asleep in a system call; last seen: state " << thread_wait(*tid).state << ", in "
        << thread_wait(*tid).wchan;
    // Asleep, it only goes to sleep again after something woke it: each wake-up is one voluntary
    // switch, however busy the machine.
    const std::uint64_t before = voluntary_switches(*tid);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(voluntary_switches(*tid) - before, 10u) << "a 1 ms timer would have woken it about 300 times";
    send(numbered(7));
    auto d = recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(number_of(*d), 7u);
    auto dropped = std::async(std::launch::async, [this] { receiver_.reset(); });
    ASSERT_EQ(dropped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(thread_named("kiv-batch-recv").has_value());
}

TEST_P(BatchedReceiverTest, TuningLeavesFragmentationToTheKernel) {
    const bool v4 = socket_->local_addr().is_v4();
    auto mtu = v4 ? socket_->get_option(IPPROTO_IP, IP_MTU_DISCOVER)
                  : socket_->get_option(IPPROTO_IPV6, IPV6_MTU_DISCOVER);
    ASSERT_TRUE(mtu);
    EXPECT_NE(*mtu, v4 ? IP_PMTUDISC_DO : IPV6_PMTUDISC_DO);
    // The buffers were raised (as far as the kernel allows) above what the socket was made with.
    EXPECT_GT(socket_->get_option(SOL_SOCKET, SO_RCVBUF).value_or(0), 2 << 20);
}

TEST_P(BatchedReceiverTest, FullChannelStopsTheReadingUntilRoomIsMade) {
    const std::uint32_t sent = fill_until_parked();
    ASSERT_EQ(receiver_->pending(), BatchedPacketReceiver::CHANNEL_CAPACITY);
    // Parked: while nobody takes from the channel the thread reads at most the one batch it holds,
    // so the datagrams sent on top stay in the kernel, none dropped to make way.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(receiver_->pending(), BatchedPacketReceiver::CHANNEL_CAPACITY);
    EXPECT_GT(queued_bytes(socket_->native_handle()), 0);
    // Taking makes room; everything arrives, once and in order.
    for (std::uint32_t i = 0; i < sent; ++i) {
        auto d = recv();
        ASSERT_TRUE(d) << i;
        ASSERT_EQ(number_of(*d), i);
        ASSERT_LE(receiver_->pending(), BatchedPacketReceiver::CHANNEL_CAPACITY);
    }
}

TEST_P(BatchedReceiverTest, DroppingWhileTheThreadWaitsForRoomEndsIt) {
    fill_until_parked();
    ASSERT_EQ(receiver_->pending(), BatchedPacketReceiver::CHANNEL_CAPACITY);
    auto dropped = std::async(std::launch::async, [this] { receiver_.reset(); });
    ASSERT_EQ(dropped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(thread_named("kiv-batch-recv").has_value());
}

// With a handler, every datagram is handled on the thread itself, in order, and none reaches the
// channel. A handler that throws, whatever it throws, costs only the datagrams of that read, which
// are counted: the thread goes on.
TEST_P(BatchedReceiverTest, HandlerTakesEachDatagramOnTheThread) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const std::vector<Case> cases = {
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"a logic error", [] { throw std::logic_error("bug"); }},
        {"not an exception", [] { throw 42; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = bind();
        ASSERT_TRUE(own);
        std::mutex mu;
        std::vector<std::uint32_t> handled;
        bool failed = false;
        bool off_caller_thread = true;
        const auto caller = std::this_thread::get_id();
        auto r = BatchedPacketReceiver::create(own, [&](Datagram& d) {
            const std::uint32_t i = number_of(d);
            std::lock_guard lk(mu);
            off_caller_thread = off_caller_thread && std::this_thread::get_id() != caller;
            if (i == 50) {
                failed = true;
                c.fail();
            }
            handled.push_back(i);
        });
        ASSERT_TRUE(r) << r.error().display();
        auto rx = std::move(*r);
        auto count = [&] {
            std::lock_guard lk(mu);
            return handled.size();
        };
        for (std::uint32_t i = 0; i < 50; ++i) {
            auto sent = rt_->block_on(sender_->send_to(numbered(i), own->local_addr()));
            ASSERT_TRUE(sent);
        }
        ASSERT_TRUE(eventually([&] { return count() == 50; }));
        auto sent = rt_->block_on(sender_->send_to(numbered(50), own->local_addr()));
        ASSERT_TRUE(sent);
        // 51 goes out only once the handler has failed on 50, so it comes in a later read: a read that
        // took both would lose 51 with 50, as documented. An empty socket queue is not enough, since
        // the read that took 50 may still be gathering.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(mu);
            return failed;
        }));
        sent = rt_->block_on(sender_->send_to(numbered(51), own->local_addr()));
        ASSERT_TRUE(sent);
        ASSERT_TRUE(eventually([&] { return count() == 51; })) << "the thread went on after the failure";
        {
            std::lock_guard lk(mu);
            for (std::uint32_t i = 0; i < 50; ++i) ASSERT_EQ(handled[i], i);
            EXPECT_EQ(handled[50], 51u);
            EXPECT_TRUE(off_caller_thread);
        }
        EXPECT_EQ(rx->given_up(), 1u) << "50 alone was given up";
        EXPECT_EQ(rx->pending(), 0u);
        // recv() only sees the end of the thread.
        auto waiter = rt_->spawn(rx->recv());
        rx.reset();
        auto got = rt_->block_on(rt::testing::join_bounded(waiter));
        ASSERT_TRUE(got);
        EXPECT_FALSE(*got);
    }
}

TEST_P(BatchedReceiverTest, PendingReceiveSeesTheEndWhenTheReceiverGoes) {
    auto waiter = rt_->spawn(receiver_->recv());
    std::this_thread::sleep_for(5ms);
    receiver_.reset();
    auto got = rt_->block_on(rt::testing::join_bounded(waiter));
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace kiv::transport
