// The test relay itself: datagrams pass both ways, and each fault does what it says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_relay.hpp"
#include "transport/address.hpp"
#include "transport/support/loopback.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Polls `pred` every millisecond until it holds or 30 s pass.
bool wait_for(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(1000);
    }
    return true;
}

// A plain blocking loopback socket for the two ends of the relay.
struct End {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    End() {
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, transport::testing::own_loopback_v4().c_str(), &addr.sin_addr);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~End() { ::close(fd); }
    transport::SocketAddr where() const { return transport::testing::local_addr_of(fd); }
    void send(const transport::SocketAddr& to, const std::string& msg) const {
        ::sendto(fd, msg.data(), msg.size(), 0, to.data(), to.size());
    }
    // The next datagram within `ms`, with the port it came from.
    std::optional<std::pair<std::string, std::uint16_t>> recv(int ms = 30000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        return std::pair{std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
    }
};

TEST(FaultRelay, PassesBothWaysFromTheOtherSidesPort) {
    End a, b;
    FaultRelay relay(a.where(), b.where());
    a.send(relay.port_for_a(), "ping");
    auto got = b.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "ping");
    EXPECT_EQ(got->second, relay.port_for_b().port());  // B answers to where A seems to be
    b.send(relay.port_for_b(), "pong");
    got = a.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "pong");
    EXPECT_EQ(got->second, relay.port_for_a().port());
}

TEST(FaultRelay, DropCutReorderDuplicate) {
    End a, b;
    FaultRelay relay(a.where(), b.where());

    relay.drop_next(FaultRelay::AtoB, 1);
    a.send(relay.port_for_a(), "lost");
    a.send(relay.port_for_a(), "kept");
    EXPECT_EQ(b.recv()->first, "kept");

    relay.cut(FaultRelay::AtoB);
    a.send(relay.port_for_a(), "cut");
    b.send(relay.port_for_b(), "other way");  // a cut is per direction
    EXPECT_EQ(a.recv()->first, "other way");
    EXPECT_FALSE(b.recv(100));
    relay.heal(FaultRelay::AtoB);
    a.send(relay.port_for_a(), "healed");
    EXPECT_EQ(b.recv()->first, "healed");

    FaultRelay::Faults swap;
    swap.reorder = 1.0;
    swap.quiet_release = 60s;  // "1" goes after "2" however long the test takes to send it
    relay.set(FaultRelay::AtoB, swap);
    a.send(relay.port_for_a(), "1");
    a.send(relay.port_for_a(), "2");
    EXPECT_EQ(b.recv()->first, "2");
    EXPECT_EQ(b.recv()->first, "1");

    FaultRelay::Faults twice;
    twice.duplicate = 1.0;
    relay.set(FaultRelay::AtoB, twice);
    a.send(relay.port_for_a(), "dup");
    EXPECT_EQ(b.recv()->first, "dup");
    EXPECT_EQ(b.recv()->first, "dup");

    const auto c = relay.counters(FaultRelay::AtoB);
    EXPECT_EQ(c.received, 7u);
    EXPECT_EQ(c.dropped, 2u);
    EXPECT_EQ(c.forwarded, 6u);
}

TEST(FaultRelay, ReorderHoldsADatagramBehindOneToNOfItsSuccessors) {
    End a, b;
    FaultRelay relay(a.where(), b.where());
    FaultRelay::Faults late;
    late.reorder = 1.0;  // every datagram that finds none held is held
    late.reorder_behind = 3;
    late.quiet_release = 60s;  // only successors let a held one go, however slowly they come
    relay.set(FaultRelay::AtoB, late);
    // Sent 0, 1, 2, ...: each held one comes after its 1..3 successors, and every k occurs.
    constexpr int kSent = 60;
    for (int i = 0; i < kSent; ++i) a.send(relay.port_for_a(), std::to_string(i));
    ASSERT_TRUE(wait_for([&] { return relay.counters(FaultRelay::AtoB).received == kSent; }));
    relay.set(FaultRelay::AtoB, {});  // the last one held is let go after 50 ms
    std::vector<int> got;
    while (got.size() < std::size_t{kSent}) {
        auto d = b.recv();
        if (!d) break;
        got.push_back(std::stoi(d->first));
    }
    ASSERT_EQ(got.size(), std::size_t{kSent});
    bool seen[4] = {};
    for (std::size_t i = 0; i < got.size(); ++i) {
        const int late_by = static_cast<int>(i) - got[i];  // successors it went after
        if (late_by <= 0) continue;
        ASSERT_LE(late_by, 3) << "datagram " << got[i];
        seen[late_by] = true;
    }
    EXPECT_TRUE(seen[1] && seen[2] && seen[3]);

    // Held behind three with one successor only: it goes by itself once the link has been quiet for
    // the time set, and not before: a successor sent 200 ms after it (four times the default) still
    // passes it. Only a successor sent within the quiet time is sure to pass it: a round that a
    // stalled test thread stretched beyond it proves nothing, and is made again.
    EXPECT_FALSE(b.recv(100));
    FaultRelay::Faults once;
    once.reorder = 1.0;
    once.reorder_behind = 3;
    once.quiet_release = 1s;
    FaultRelay::Faults passing;
    passing.quiet_release = once.quiet_release;
    for (int round = 0;; ++round) {
        ASSERT_LT(round, 5) << "no round sent its two datagrams within the quiet time";
        relay.set(FaultRelay::AtoB, once);
        const auto received = relay.counters(FaultRelay::AtoB).received;
        const auto began = std::chrono::steady_clock::now();
        a.send(relay.port_for_a(), "held");
        ASSERT_TRUE(wait_for([&] { return relay.counters(FaultRelay::AtoB).received > received; }));
        std::this_thread::sleep_for(200ms);
        relay.set(FaultRelay::AtoB, passing);
        a.send(relay.port_for_a(), "next");
        const bool in_time = std::chrono::steady_clock::now() - began < once.quiet_release;
        auto first = b.recv();
        auto second = b.recv();
        ASSERT_TRUE(first && second);
        if (!in_time) continue;
        EXPECT_EQ(first->first, "next");
        EXPECT_EQ(second->first, "held");
        break;
    }
}

TEST(FaultRelay, LearnsSideAAndLetsHandshakesThroughABlackout) {
    End a, b;
    FaultRelay relay(b.where(), 3);
    relay.pass_handshakes(true);
    std::string handshake(64, '\0');
    handshake[0] = 0x49, handshake[1] = 0x4B, handshake[2] = 1, handshake[3] = 0x10;
    relay.blackout(2);
    a.send(relay.front(), "lost 1");
    a.send(relay.front(), handshake);  // passes without using up the blackout
    EXPECT_EQ(b.recv()->first, handshake);
    b.send(relay.port_for_b(), "lost 2");
    b.send(relay.port_for_b(), "back to a");  // to whoever sent to the front port
    EXPECT_EQ(a.recv()->first, "back to a");
    EXPECT_EQ(relay.blackout_left(), 0u);
    EXPECT_EQ(relay.dropped(), 2u);
}

}  // namespace
}  // namespace kiv::test
