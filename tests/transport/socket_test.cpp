// KivSocket on real loopback sockets (127.0.0.1 and ::1).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "transport/receive_batch.hpp"
#include "transport/socket.hpp"
#include "socket_support.hpp"
#include "transport/support/loopback.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using testing::any_port;
using testing::open_sockets;
using testing::payload;

// The parameter is the loopback host to bind to, so each test runs once over IPv4 and once over
// IPv6. The runtime is made anew for each test, and the socket calls run on it through block_on.
class KivSocketTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        rt_ = rt::testing::make_runtime("kvssock", 2);
        ASSERT_TRUE(rt_);
    }
    // Returns null after recording the failure, so a test must assert on the result before using
    // it. The one size given is used for both buffers.
    std::shared_ptr<KivSocket> bind(const SocketAddr& addr, std::size_t bufs = 1 << 20) {
        auto s = rt_->block_on(KivSocket::with_config({addr, bufs, bufs}));
        EXPECT_TRUE(s) << addr.to_string() << ": " << (s ? "" : s.error().display());
        return s ? *s : nullptr;
    }
    std::shared_ptr<rt::Runtime> rt_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, KivSocketTest, ::testing::Values(testing::own_loopback_v4().c_str(), "::1"));

TEST_P(KivSocketTest, PortZeroTakesTheKernelsPortAndDatagramsCarryTheirSource) {
    const SocketAddr any = any_port(GetParam());
    auto a = bind(any);
    auto b = bind(any);
    ASSERT_TRUE(a && b);
    // The bind asked for port 0, so a nonzero port shows that the address was read back from the
    // kernel after binding.
    EXPECT_NE(a->local_addr().port(), 0);
    EXPECT_NE(a->local_addr().port(), b->local_addr().port());
    EXPECT_EQ(a->local_addr().is_v6(), any.is_v6());

    // The descriptor is set up as asked: no address reuse (the address is its own), non-blocking,
    // closed on exec.
    EXPECT_EQ(a->get_option(SOL_SOCKET, SO_REUSEADDR).value(), 0);
    EXPECT_EQ(a->get_option(SOL_SOCKET, SO_REUSEPORT).value(), 0);
    EXPECT_NE(::fcntl(a->native_handle(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(a->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

    // The sockets are passed as arguments, not captured: a coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object and end with it.
    rt_->block_on([](std::shared_ptr<KivSocket> a, std::shared_ptr<KivSocket> b) -> rt::Task<void> {
        // An empty datagram is valid and must arrive as one, not be taken for the end of the
        // stream or for no data.
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1500}, MAX_PACKET_SIZE}) {
            const auto data = payload(n, static_cast<std::uint8_t>(n));
            auto sent = co_await a->send_to(data, b->local_addr());
            // SIZE_MAX stands for a failed send, because 0 is a correct result for the empty
            // datagram.
            EXPECT_EQ(sent.value_or(SIZE_MAX), n);
            auto got = co_await rt::timeout(30s, b->recv_from());
            EXPECT_TRUE(got && *got);
            // ASSERT macros use a plain return, which a coroutine does not allow, so the test
            // records the failure and leaves by co_return. The outer result is empty on a timeout,
            // the inner one on a receive error.
            if (!got || !*got) co_return;
            EXPECT_EQ((*got)->bytes.to_vector(), data) << n;
            EXPECT_EQ((*got)->from, a->local_addr());
        }
    }(a, b));
}

TEST_P(KivSocketTest, LongDatagramArrivesCutToTheMaximumPacketSize) {
    auto a = bind(any_port(GetParam()));
    auto b = bind(any_port(GetParam()));
    ASSERT_TRUE(a && b);
    const auto big = payload(9000, 7);
    rt_->block_on([](std::shared_ptr<KivSocket> a, std::shared_ptr<KivSocket> b,
                     const std::vector<std::uint8_t>& big) -> rt::Task<void> {
        // The send reports all 9000 bytes: the cut happens on the receiving side, which keeps the
        // first MAX_PACKET_SIZE bytes and drops the rest.
        EXPECT_EQ((co_await a->send_to(big, b->local_addr())).value_or(0), big.size());
        auto got = co_await rt::timeout(30s, b->recv_from());
        EXPECT_TRUE(got && *got);
        if (!got || !*got) co_return;
        EXPECT_EQ((*got)->bytes.size(), MAX_PACKET_SIZE);
        EXPECT_EQ((*got)->bytes.to_vector(), std::vector<std::uint8_t>(big.begin(), big.begin() + MAX_PACKET_SIZE));
    }(a, b, big));
}

TEST_P(KivSocketTest, ReceiveAbandonedByATimeOutLeavesTheSocketUsable) {
    auto a = bind(any_port(GetParam()));
    auto b = bind(any_port(GetParam()));
    ASSERT_TRUE(a && b);
    rt_->block_on([](std::shared_ptr<KivSocket> a, std::shared_ptr<KivSocket> b) -> rt::Task<void> {
        for (int round = 0; round < 3; ++round) {
            // Nothing has been sent yet, so this receive has to time out and is abandoned while
            // waiting. If it stayed registered, it could take the datagram sent next.
            EXPECT_FALSE(co_await rt::timeout(5ms, b->recv_from()));
            // The seed differs per round, so a datagram left over from an earlier round would not
            // pass for this one.
            const auto data = payload(16, static_cast<std::uint8_t>(round));
            EXPECT_TRUE(co_await a->send_to(data, b->local_addr()));
            auto got = co_await rt::timeout(30s, b->recv_from());
            EXPECT_TRUE(got && *got);
            if (got && *got) {
                EXPECT_EQ((*got)->bytes.to_vector(), data);  // nothing swallowed, nothing left over
            }
        }
    }(a, b));
}

TEST_P(KivSocketTest, FailedBindReturnsTheOsErrorAndLeavesNoDescriptor) {
    const bool v6 = std::string(GetParam()) == "::1";
    // Ports held by a socket with address reuse and by one without: taken either way, since ours
    // never shares.
    std::vector<int> holders;
    std::vector<SocketAddr> taken;
    for (const int reuse : {0, 1}) {
        const int holder = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(holder, 0);
        holders.push_back(holder);
        ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
        SocketAddr any = any_port(GetParam());
        // The kernel picks a free port, which is then read back, so the test depends on no fixed
        // port number.
        ASSERT_EQ(::bind(holder, any.data(), any.size()), 0);
        taken.push_back(testing::local_addr_of(holder));
    }

    struct Case {
        SocketAddr addr;
        int err;
    };
    const std::vector<Case> cases = {
        {taken[0], EADDRINUSE},
        {taken[1], EADDRINUSE},
        // Documentation addresses: not on this machine.
        {*SocketAddr::parse(v6 ? "[2001:db8::1]:0" : "192.0.2.1:0"), EADDRNOTAVAIL},
    };
    for (const auto& c : cases) {
        // Counted after the holders were opened, so any difference comes from the failed bind
        // alone.
        const std::size_t before = open_sockets();
        auto r = rt_->block_on(KivSocket::with_config({c.addr, 1 << 16, 1 << 16}));
        ASSERT_FALSE(r) << c.addr.to_string();
        EXPECT_EQ(r.error().code, c.err) << r.error().display();
        // The text has to carry the error number as well as the code field, in the form "(os error
        // N)".
        EXPECT_NE(r.error().display().find("(os error " + std::to_string(c.err) + ")"), std::string::npos);
        EXPECT_EQ(open_sockets(), before) << c.addr.to_string();
    }
    // Closed only now, since the ports must stay taken while the cases run.
    for (const int h : holders) ::close(h);
}

TEST_P(KivSocketTest, SendToAnotherFamilyIsAnErrorNotACrash) {
    auto a = bind(any_port(GetParam()));
    ASSERT_TRUE(a);
    // Picks the family the socket does not have: an IPv6 target for an IPv4 socket and the
    // reverse. No receiver is needed, as the send has to fail locally.
    const SocketAddr other = *SocketAddr::parse(a->local_addr().is_v6() ? "127.0.0.1:9" : "[::1]:9");
    auto r = rt_->block_on(a->send_to(payload(8, 1), other));
    EXPECT_FALSE(r);
}

// Many datagrams per system call both ways: a refused one (another family) is reported alone and the
// others go out; a batched read hands each datagram over whole (a long one cut without touching the
// next) with its source, and a datagram kept from one read survives the reads after it.
TEST_P(KivSocketTest, BatchesGoOutAndComeInManyPerCall) {
    auto a = bind(any_port(GetParam()));
    auto b = bind(any_port(GetParam()));
    ASSERT_TRUE(a && b);
    const SocketAddr other = *SocketAddr::parse(a->local_addr().is_v6() ? "127.0.0.1:9" : "[::1]:9");
    const std::vector<std::vector<std::uint8_t>> data = {payload(1, 1), payload(9000, 2), payload(8, 3), payload(0, 4),
                                                         payload(700, 5)};
    std::vector<Outgoing> out;
    // Only the third datagram gets an address of the wrong family, with good ones before and after
    // it to show that the batch goes on past a refusal.
    for (std::size_t i = 0; i < data.size(); ++i) out.push_back({data[i], i == 2 ? other : b->local_addr()});
    std::vector<std::optional<OsError>> failed(out.size());
    // The count is of datagrams dealt with, not delivered: it is 5 although one was refused.
    // Failures are found only in the slot of the same index.
    EXPECT_EQ(a->try_send_many(out, failed), out.size());  // a socket with room takes them all
    for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_EQ(failed[i].has_value(), i == 2) << i;

    // One batch serves all the reads in this test, so later reads get the chance to reuse the
    // memory of earlier ones.
    ReceiveBatch batch;
    const auto read_all = [&](std::size_t n) {
        return rt_->block_on([](ReceiveBatch& batch, std::shared_ptr<KivSocket> b, std::size_t n) -> rt::Task<std::vector<Datagram>> {
            std::vector<Datagram> got;
            // One read may return fewer datagrams than wanted, so it repeats until n are there. A
            // timeout or an error ends the loop early, and the short result then fails the
            // caller's check.
            while (got.size() < n) {
                auto r = co_await rt::timeout(30s, batch.read(*b));
                if (!r || !*r) break;
                for (std::size_t i = 0; i < **r; ++i) got.push_back(*batch.datagram(i));
            }
            co_return got;
        }(batch, b, n));
    };
    const auto got = read_all(4);
    ASSERT_EQ(got.size(), 4u);
    // The refused datagram is missing, so data[3] and data[4] move up to places 2 and 3. The empty
    // one at place 2 still counts as a datagram of its own.
    const std::vector<std::vector<std::uint8_t>> expect = {
        data[0], std::vector<std::uint8_t>(data[1].begin(), data[1].begin() + MAX_PACKET_SIZE), data[3], data[4]};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes.to_vector(), expect[i]) << i;
        EXPECT_EQ(got[i].from, a->local_addr());
    }
    const std::vector<std::uint8_t> again = payload(700, 9);
    // Three more reads through the same batch, with other contents. If they wrote over memory that
    // the four kept datagrams still refer to, the last loop would see the change.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rt_->block_on(a->send_to(again, b->local_addr())));
        EXPECT_EQ(read_all(1).at(0).bytes.to_vector(), again);
    }
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes.to_vector(), expect[i]) << "kept " << i;
}

// The socket option takes an int, so sizes above INT_MAX are held at it. Both sides of that edge
// are tested: INT_MAX passes unchanged, and INT_MAX + 1 gives INT_MAX.
TEST(SocketOptionSize, LargeSizesSaturateInsteadOfWrapping) {
    struct Case {
        std::size_t in;
        int out;
    };
    const Case cases[] = {
        {0, 0},
        {262144, 262144},
        {std::size_t{INT_MAX}, INT_MAX},
        {std::size_t{INT_MAX} + 1, INT_MAX},
        {std::size_t{1} << 32, INT_MAX},  // would wrap to 0
        {SIZE_MAX, INT_MAX},              // would wrap to -1
    };
    for (const auto& c : cases) EXPECT_EQ(socket_option_size(c.in), c.out) << c.in;
}

// A link-local address keeps its interface index on the way back from the kernel.
TEST(KivSocketScope, Ipv6LinkLocalSourceKeepsItsScopeId) {
    auto addr = testing::link_local_address();
    // A machine without such an address has nothing to test, so the test is skipped instead of
    // failing.
    if (!addr) GTEST_SKIP() << "no IPv6 link-local address on this machine";
    auto rt = rt::testing::make_runtime("kvsscope", 2);
    ASSERT_TRUE(rt);
    auto a = rt->block_on(KivSocket::with_config({*addr, 1 << 16, 1 << 16}));
    auto b = rt->block_on(KivSocket::with_config({*addr, 1 << 16, 1 << 16}));
    // An interface may list an address that cannot be bound, which says nothing about the socket
    // code, so this skips too and shows the error of whichever bind failed.
    if (!a || !b) GTEST_SKIP() << "link-local address not usable: " << (a ? b.error() : a.error()).display();
    EXPECT_NE((*a)->local_addr().to_string().find('%'), std::string::npos) << (*a)->local_addr().to_string();
    rt->block_on([](std::shared_ptr<KivSocket> a, std::shared_ptr<KivSocket> b) -> rt::Task<void> {
        EXPECT_TRUE(co_await a->send_to(payload(4, 1), b->local_addr()));
        auto got = co_await rt::timeout(30s, b->recv_from());
        EXPECT_TRUE(got && *got);
        if (!got || !*got) co_return;
        // A link-local address means something only together with its interface. Without the scope
        // id, the source would differ from the sender's own address and could not be used for a
        // reply.
        EXPECT_EQ((*got)->from, a->local_addr());
        EXPECT_NE((*got)->from.to_string().find('%'), std::string::npos) << (*got)->from.to_string();
    }(*a, *b));
}

}  // namespace
}  // namespace kiv::transport
