// Every node owns its port: nodes on port 0 are given addresses no other socket holds (as the
// kernel's own table shows), a port that is taken is refused whoever holds it, and a node killed
// without a word is restarted on its old port at once and reached there again.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "channel_rig.hpp"
#include "support/child_node.hpp"
#include "support/udp_table.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace kiv::mesh {
namespace {

using kiv::test::MeshFixture;
using kiv::test::small_config;
using kiv::test::wait_until;
using transport::SocketAddr;
using transport::testing::loopback_any;

// Room for a few hundred nodes' descriptors where the soft limit is low.
void raise_descriptor_limit(rlim_t wanted) {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= wanted) return;
    l.rlim_cur = std::min(wanted, l.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &l);
}

TEST(NodePort, NodesOnPortZeroHoldAddressesNoOtherSocketHolds) {
    raise_descriptor_limit(4096);
    MeshFixture f;
    constexpr std::size_t kNodes = 300;
    std::set<std::string> addrs;
    for (std::size_t i = 0; i < kNodes; ++i) {
        auto n = f.add(small_config(loopback_any(i % 3 == 2)));  // every third on IPv6
        ASSERT_TRUE(n) << i;
        addrs.insert(n->local_addr().to_string());
    }
    EXPECT_EQ(addrs.size(), kNodes);
    // Each node socket and router socket, as the kernel sees them: none shares its address with
    // any socket of the machine, this process's or another's.
    const auto sockets = kiv::test::own_udp_sockets(2 * kNodes);
    EXPECT_GE(sockets.own.size(), 2 * kNodes);
    EXPECT_TRUE(sockets.shared.empty()) << sockets.shared.size() << " shared, the first: " << sockets.shared.front();
}

// A socket of another kind on one address, for the holders below.
struct PlainSocket {
    int fd = -1;
    explicit PlainSocket(const SocketAddr& at, bool reuse) {
        fd = ::socket(at.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, at.data(), at.size()) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~PlainSocket() {
        if (fd >= 0) ::close(fd);
    }
    SocketAddr addr() const { return transport::testing::local_addr_of(fd); }
};

TEST(NodePort, ATakenPortIsRefusedWhoeverHoldsIt) {
    MeshFixture f;
    struct Case {
        const char* holder;
        bool v6;
    };
    const Case cases[] = {
        {"node", false}, {"node", true}, {"socket with address reuse", false}, {"socket with address reuse", true},
        {"socket without address reuse", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.holder) + (c.v6 ? " on IPv6" : " on IPv4"));
        const auto any = *SocketAddr::parse(loopback_any(c.v6));
        std::shared_ptr<MeshNode> node;
        std::optional<PlainSocket> plain;
        if (std::string_view(c.holder) == "node") {
            node = f.add(small_config(any.to_string()));
            ASSERT_TRUE(node);
        } else {
            plain.emplace(any, std::string_view(c.holder) == "socket with address reuse");
            ASSERT_GE(plain->fd, 0);
        }
        const SocketAddr taken = node ? node->local_addr() : plain->addr();
        auto r = f.run(MeshNode::create(identity::EntityKeypair::generate(), small_config(taken.to_string())));
        ASSERT_FALSE(r) << "bound " << taken.to_string() << " beside its holder";
        EXPECT_EQ(r.error().kind(), AdapterError::Kind::Connection);
        EXPECT_EQ(r.error().message().rfind("bind failed: ", 0), 0u) << r.error().message();
        EXPECT_NE(r.error().message().find("Address already in use"), std::string::npos) << r.error().message();
    }
}

// The child node's events, from all four shards, until `want` have come (or a generous time).
std::vector<std::string> polled(kiv::test::ChildNode& child, std::size_t want) {
    std::vector<std::string> got;
    (void)wait_until([&] {
        for (int shard = 0; shard < 4; ++shard) {
            child.send("poll " + std::to_string(shard) + " 100");
            auto head = child.read_line();
            if (!head || !head->starts_with("polled ")) return true;  // the caller's checks fail
            const int n = std::stoi(head->substr(7));
            for (int i = 0; i < n; ++i) {
                std::istringstream line(child.read_line().value_or(""));
                std::string word, id, raw;
                line >> word >> id >> raw;
                got.push_back(raw);
            }
        }
        return got.size() >= want;
    });
    return got;
}

TEST(NodePort, AKilledNodeIsRestartedOnItsPortAtOnceAndReachedThere) {
    test::ChannelRig r(0);
    r.add_channel("news");
    std::array<std::uint8_t, 32> seed;
    random::fill_or_fatal(seed, "test seed");
    const std::string seed_hex = hex::encode(seed);

    // The node's first life: joined, started, subscribed, served.
    std::optional<kiv::test::ChildNode> child;
    child.emplace(KIV_MESH_CHILD, std::vector<std::string>{"--bind", loopback_any(), "--seed", seed_hex});
    ASSERT_TRUE(child->started()) << child->failure();
    const std::string addr = child->addr();
    const std::uint64_t id = child->node_id();
    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE(life == 0 ? "first life" : "after the restart");
        ASSERT_TRUE(r.f.join_child(*r.pub, *child));
        ASSERT_TRUE(child->read_line().value_or("").starts_with("accepted "));
        if (life == 0) r.f.start(*r.pub);
        child->send("start");
        ASSERT_EQ(child->read_line(), "started");
        child->send("subscribe " + std::to_string(r.pub->node_id) + " news");
        ASSERT_EQ(child->read_line(), "subscribed");
        const std::string event = "life-" + std::to_string(life);
        auto report = r.publish("news", event);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->delivered, 1u);
        EXPECT_EQ(polled(*child, 1), std::vector<std::string>{event});
        if (life == 1) break;

        // SIGKILL: the kernel closes the socket as the process goes, and a new node takes the same
        // identity and address at once; nothing waits for the old one to time out.
        child->kill_now();
        child.emplace(KIV_MESH_CHILD, std::vector<std::string>{"--bind", addr, "--seed", seed_hex});
        ASSERT_TRUE(child->started()) << child->failure();
        EXPECT_EQ(child->addr(), addr);
        EXPECT_EQ(child->node_id(), id);
    }
}

}  // namespace
}  // namespace kiv::mesh
