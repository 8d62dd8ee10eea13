// The test relay itself: datagrams pass both ways, and each fault does what it says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fault_relay.hpp"

namespace kiv::test {
namespace {

// A plain blocking loopback socket for the two ends of the relay.
struct End {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    End() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~End() { ::close(fd); }
    std::string text() const { return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)); }
    void send(const std::string& to, const std::string& msg) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(to.rfind(':') + 1))));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram within `ms`, with the port it came from.
    std::optional<std::pair<std::string, std::uint16_t>> recv(int ms = 5000) const {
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

std::uint16_t port_of(const std::string& text) { return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1))); }

TEST(FaultRelay, PassesBothWaysFromTheOtherSidesPort) {
    End a, b;
    FaultRelay relay(a.text(), b.text());
    a.send(relay.port_for_a(), "ping");
    auto got = b.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "ping");
    EXPECT_EQ(got->second, port_of(relay.port_for_b()));  // B answers to where A seems to be
    b.send(relay.port_for_b(), "pong");
    got = a.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "pong");
    EXPECT_EQ(got->second, port_of(relay.port_for_a()));
}

TEST(FaultRelay, DropCutReorderDuplicate) {
    End a, b;
    FaultRelay relay(a.text(), b.text());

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
    swap.reorder = true;
    relay.set(FaultRelay::AtoB, swap);
    a.send(relay.port_for_a(), "1");
    a.send(relay.port_for_a(), "2");
    EXPECT_EQ(b.recv()->first, "2");
    EXPECT_EQ(b.recv()->first, "1");

    FaultRelay::Faults twice;
    twice.duplicate_rate = 1.0;
    relay.set(FaultRelay::AtoB, twice);
    a.send(relay.port_for_a(), "dup");
    EXPECT_EQ(b.recv()->first, "dup");
    EXPECT_EQ(b.recv()->first, "dup");

    const auto c = relay.counters(FaultRelay::AtoB);
    EXPECT_EQ(c.received, 7u);
    EXPECT_EQ(c.dropped, 2u);
    EXPECT_EQ(c.forwarded, 6u);
}

}  // namespace
}  // namespace kiv::test
