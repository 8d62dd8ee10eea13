// Building and tearing down a mesh node, and its failure and recovery callbacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <type_traits>

#include "mesh/channel_name.hpp"
#include "mesh/node.hpp"
#include "mesh/reroute.hpp"
#include "mesh/subscriber_roster.hpp"
#include "support/failing_alloc.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/failure_detector.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/socket.hpp"
#include "util/hex.hpp"

namespace kiv::mesh {
namespace {

using kiv::test::MeshFixture;
using kiv::test::small_config;

// Secrets of the node live in storage that wipes itself when released.
static_assert(std::is_same_v<decltype(MeshNodeConfig::psk), Secret<32>>);
static_assert(std::is_same_v<decltype(DispatchCtx::psk), Secret<32>>);
static_assert(std::is_same_v<decltype(transport::StaticKeypair::secret_key), Secret<32>>);

TEST(MeshNode, ConstructionBindsTheNodeSocketAndALoopbackRouterSocket) {
    MeshFixture f;
    struct Case {
        const char* bind;
        bool v6;
    };
    for (const Case c : {Case{"127.0.0.1:0", false}, Case{"[::1]:0", true}}) {
        SCOPED_TRACE(c.bind);
        auto node = f.add(small_config(c.bind));
        ASSERT_TRUE(node);
        EXPECT_EQ(node->local_addr().is_v6(), c.v6);
        EXPECT_NE(node->local_addr().port(), 0);
        const SocketAddr router = node->router->local_addr();
        EXPECT_TRUE(router.is_v4());
        EXPECT_EQ(router.to_string().rfind("127.0.0.1:", 0), 0u) << router.to_string();
        EXPECT_NE(router.port(), 0);
        EXPECT_FALSE(node->started.load());
        EXPECT_FALSE(node->channel_configs);
        EXPECT_FALSE(node->token_cache);
        EXPECT_EQ(node->node_id, node->identity.node_id());
    }
}

TEST(MeshNode, BindFailuresAreConnectionErrorsWithTheSystemText) {
    MeshFixture f;
    // A port held by a socket without address reuse.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    struct Case {
        std::string bind;
        const char* system_text;
    };
    for (const auto& c : {Case{taken, "Address already in use"}, Case{"192.0.2.1:0", "Cannot assign requested address"}}) {
        SCOPED_TRACE(c.bind);
        auto r = f.run(MeshNode::create(identity::EntityKeypair::generate(), small_config(c.bind)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AdapterError::Kind::Connection);
        EXPECT_EQ(r.error().message().rfind("bind failed: ", 0), 0u) << r.error().message();
        EXPECT_NE(r.error().message().find(c.system_text), std::string::npos) << r.error().message();
        // The pre-shared key never shows in an error.
        EXPECT_EQ(r.error().display().find(hex::encode(kiv::test::test_psk().span())), std::string::npos);
    }
    ::close(holder);
}

TEST(MeshNode, RouteAgeIsThreeSessionTimeoutsSaturating) {
    MeshFixture f;
    struct Case {
        Duration session_timeout;
        std::uint64_t max_age_ns;
    };
    for (const auto& c : {Case{std::chrono::seconds(30), 90'000'000'000u},
                          Case{Duration::max(), std::numeric_limits<std::uint64_t>::max()}}) {
        auto cfg = small_config();
        cfg.session_timeout = c.session_timeout;
        auto node = f.add(cfg);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->router->table()->max_route_age(), c.max_age_ns);
    }
}

TEST(MeshNode, OneSeedGivesOneIdentityButFreshStaticKeys) {
    MeshFixture f;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(42);
    auto a = f.add_seeded(seed);
    auto b = f.add_seeded(seed);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->node_id, b->node_id);
    EXPECT_EQ(a->entity_id(), b->entity_id());
    EXPECT_NE(a->static_public_key(), b->static_public_key());
}

TEST(MeshNode, ReleasingTheNodeSetsTheFlagAndLeavesHeldMembersAlive) {
    auto rt = rt::Runtime::create("kvmeshrel", 2);
    ASSERT_TRUE(rt);
    auto node = (*rt)->block_on(MeshNode::create(identity::EntityKeypair::generate(), small_config()));
    ASSERT_TRUE(node);
    auto flag = (*node)->shutdown_flag;
    auto notify = (*node)->shutdown_notify;
    auto peers = (*node)->peers;  // as a task would hold it
    auto running = (*node)->router->running();
    node->reset();
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(notify->is_fired());
    EXPECT_FALSE(running->load());
    peers->insert(1, PeerEntry{});
    EXPECT_EQ(peers->size(), 1u);
    (*rt)->stop();
}

TEST(MeshNode, FailureCallbackClearsTheCapabilityIndexOnly) {
    MeshFixture f;
    auto node = f.add();
    ASSERT_TRUE(node);
    constexpr std::uint64_t kPeer = 77, kOther = 78;
    const auto addr = *SocketAddr::parse("127.0.0.1:9");
    const auto channel = ChannelId(ChannelName::create("jobs").value());
    for (auto id : {kPeer, kOther}) {
        node->roster->add_with_mode(channel, id, std::nullopt);
        node->peer_subnets->insert(id, identity::SubnetId(0x01000000));
        node->peer_entities->insert(id, identity::EntityId());
        node->capability_index->index(kiv::test::live_announcement(id));
    }
    node->peers->insert(kPeer, PeerEntry{addr, nullptr, kPeer, {}});
    node->addr_to_peer->insert(addr, kPeer);
    node->peer_addrs->insert(kPeer, addr);

    auto on_failure = MeshNode::make_failure_callback(node->reroute, node->capability_index);
    on_failure(0xDEAD);  // unknown: nothing changes
    EXPECT_EQ(node->capability_index->node_count(), 2u);
    on_failure(kPeer);
    EXPECT_FALSE(node->capability_index->get(kPeer));
    EXPECT_TRUE(node->capability_index->get(kOther));
    // Memberships and the peer tables stay, so a peer that recovers is served again as before:
    // forgetting long-failed peers is the heartbeat loop's work.
    EXPECT_TRUE(node->roster->is_subscribed(kPeer, channel));
    EXPECT_TRUE(node->peer_subnets->contains(kPeer));
    EXPECT_TRUE(node->peer_entities->contains(kPeer));
    EXPECT_TRUE(node->peers->contains(kPeer));
    EXPECT_TRUE(node->addr_to_peer->contains(addr));
    EXPECT_TRUE(node->peer_addrs->contains(kPeer));
}

// Makes `first` and `second` known to `node` at 127.0.0.1:9 and :10, each with a direct route;
// returns the two addresses.
std::pair<SocketAddr, SocketAddr> add_direct_peers(MeshNode& node, std::uint64_t first, std::uint64_t second) {
    const auto a = *SocketAddr::parse("127.0.0.1:9"), b = *SocketAddr::parse("127.0.0.1:10");
    for (const auto& [id, addr] : {std::pair{first, a}, std::pair{second, b}}) {
        node.peer_addrs->insert(id, addr);
        node.router->table()->add_route(id, addr);
    }
    return {a, b};
}

// Rerouting asks the node's own failure detector who else is failed: once A has been declared
// failed, B's failure finds no live peer to move d's route to, and leaves it through B.
TEST(MeshNode, ReroutingPassesOverPeersTheDetectorDeclaredFailed) {
    MeshFixture f;
    auto node = f.add();
    ASSERT_TRUE(node);
    constexpr std::uint64_t kA = 0xA, kB = 0xB, kD = 0xD;
    const auto [a, b] = add_direct_peers(*node, kA, kB);
    auto& routes = *node->router->table();
    routes.add_route(kD, b);
    auto& detector = *node->failure_detector;
    const auto t0 = std::chrono::steady_clock::now();
    const auto timeout = node->config.session_timeout;
    detector.heartbeat_at(kA, a, t0);
    detector.heartbeat_at(kB, b, t0 + 10 * timeout);
    detector.check_all_at(t0 + 5 * timeout);  // A alone
    ASSERT_TRUE(detector.is_failed(kA));
    EXPECT_EQ(routes.route(kA)->next_hop, b);
    detector.check_all_at(t0 + 20 * timeout);  // then B
    ASSERT_TRUE(detector.is_failed(kB));
    EXPECT_EQ(routes.route(kD)->next_hop, b);
    EXPECT_EQ(routes.route(kA)->next_hop, b);
    EXPECT_FALSE(node->reroute->saved_routes().contains(kD));
}


// A recovery handled only after the peer failed again (its heartbeat came, then silence again, while
// the recovery waited for a CPU) leaves the capability entry aside: the detector is asked.
TEST(MeshNode, ARecoveryHandledAfterTheNextFailureLeavesTheEntryAside) {
    MeshFixture f;
    auto node = f.add();
    ASSERT_TRUE(node);
    constexpr std::uint64_t kPeer = 77;
    const auto addr = *SocketAddr::parse("127.0.0.1:9");
    auto& detector = *node->failure_detector;
    auto& index = *node->capability_index;
    index.index(kiv::test::live_announcement(kPeer));
    const auto t0 = std::chrono::steady_clock::now();
    const auto timeout = node->config.session_timeout;
    detector.heartbeat_at(kPeer, addr, t0);
    detector.check_all_at(t0 + 5 * timeout);  // the node's own callbacks run
    ASSERT_TRUE(detector.is_failed(kPeer));
    EXPECT_FALSE(index.get(kPeer));
    detector.heartbeat_at(kPeer, addr, t0 + 6 * timeout);
    EXPECT_TRUE(index.get(kPeer)) << "back on recovery";

    const auto late_recovery = MeshNode::make_recovery_callback(node->reroute, node->capability_index,
                                                                node->failure_detector);
    detector.check_all_at(t0 + 20 * timeout);
    ASSERT_TRUE(detector.is_failed(kPeer));
    EXPECT_FALSE(index.get(kPeer));
    late_recovery(kPeer);
    EXPECT_FALSE(index.get(kPeer)) << "a failed peer back in discovery";
    detector.heartbeat_at(kPeer, addr, t0 + 21 * timeout);
    EXPECT_TRUE(index.get(kPeer));
}

// Rerouting allocates. When it throws for one peer, that is counted, the peer's capability step runs
// all the same, and the throw goes no further: a second peer failed in the same pass of the
// detector is still rerouted and set aside.
TEST(MeshNode, ARerouteThatThrowsIsCountedAndStopsNoOtherPeersHandling) {
    MeshFixture f;
    auto node = f.add();
    ASSERT_TRUE(node);
    constexpr std::uint64_t kA = 0xA, kB = 0xB, kE = 0xE;
    const auto [a, b] = add_direct_peers(*node, kA, kB);
    const auto e = *SocketAddr::parse("127.0.0.1:11");
    node->peer_addrs->insert(kE, e);
    auto& routes = *node->router->table();
    const std::map<std::uint64_t, std::uint64_t> beyond = {{kA, 0xDA}, {kB, 0xDB}};  // a destination behind each
    routes.add_route(beyond.at(kA), a);
    routes.add_route(beyond.at(kB), b);
    auto& index = *node->capability_index;
    index.index(kiv::test::live_announcement(kA));
    index.index(kiv::test::live_announcement(kB));

    auto& detector = *node->failure_detector;
    const auto t0 = std::chrono::steady_clock::now();
    const auto timeout = node->config.session_timeout;
    detector.heartbeat_at(kA, a, t0);
    detector.heartbeat_at(kB, b, t0);
    detector.heartbeat_at(kE, e, t0 + 10 * timeout);
    // The node's own callback, with the first reroute's first allocation failing.
    const auto on_failure = MeshNode::make_failure_callback(node->reroute, node->capability_index,
                                                            node->failure_detector, node->given_up);
    std::vector<std::uint64_t> reported;
    reported.reserve(2);
    detector.set_on_failure(std::make_shared<const std::function<void(std::uint64_t)>>([&](std::uint64_t n) {
        reported.push_back(n);
        if (reported.size() == 1) kiv::test::fail_allocations_from(1);
        on_failure(n);
        kiv::test::fail_allocations_from(0);
    }));
    EXPECT_NO_THROW(detector.check_all_at(t0 + 5 * timeout));  // A and B in one pass
    ASSERT_EQ(reported.size(), 2u) << "the peer after the throw was never handled";
    const std::uint64_t first = reported[0], second = reported[1];
    EXPECT_EQ(node->given_up->failures.load(), 1u);
    EXPECT_FALSE(index.get(first)) << "set aside all the same";
    EXPECT_FALSE(index.get(second));
    EXPECT_EQ(index.stats().set_aside, 2u);
    EXPECT_EQ(routes.route(beyond.at(first))->next_hop, first == kA ? a : b) << "its rerouting was given up";
    EXPECT_EQ(routes.route(beyond.at(second))->next_hop, e);
    EXPECT_EQ(node->reroute->saved_routes().get(beyond.at(second)), second);

    // The same for a recovery: counted, and the entry comes back all the same.
    const auto on_recovery =
        MeshNode::make_recovery_callback(node->reroute, node->capability_index, {}, node->given_up);
    kiv::test::fail_allocations_from(1);
    EXPECT_NO_THROW(on_recovery(second));
    kiv::test::fail_allocations_from(0);
    EXPECT_EQ(node->given_up->recoveries.load(), 1u);
    EXPECT_TRUE(index.get(second)) << "brought back all the same";
}

// The detector's pass lists the peers that turn failed as it goes. Wherever memory runs out in it,
// no peer is lost: one it could not list stays as it was and is reported by the next pass, and every
// peer is reported once. Each allocation the pass makes is failed in turn, until a pass makes fewer.
TEST(MeshNode, ADetectorPassOutOfMemoryLosesNoFailedPeer) {
    const auto t0 = std::chrono::steady_clock::now();
    constexpr auto kTimeout = std::chrono::seconds(1);
    const auto addr = *SocketAddr::parse("127.0.0.1:9");
    long failed = 0;  // allocations of the pass that were failed
    for (long nth = 1;; ++nth) {  // the nth allocation of the first pass fails
        SCOPED_TRACE("allocation " + std::to_string(nth));
        ASSERT_LE(nth, 64) << "a pass over four peers allocates this often?";
        transport::FailureDetector detector({kTimeout, std::chrono::seconds(60), 3, 2});
        std::map<std::uint64_t, int> reports;
        for (std::uint64_t n = 1; n <= 4; ++n) {
            detector.heartbeat_at(n, addr, t0);
            reports[n] = 0;
        }
        detector.set_on_failure(std::make_shared<const std::function<void(std::uint64_t)>>(
            [&](std::uint64_t n) { ++reports.at(n); }));  // allocates nothing
        const auto before = kiv::test::allocations_failed();
        kiv::test::fail_allocations_from(nth);
        EXPECT_NO_THROW(detector.check_all_at(t0 + 5 * kTimeout));
        kiv::test::fail_allocations_from(0);
        const bool did_fail = kiv::test::allocations_failed() > before;
        detector.check_all_at(t0 + 6 * kTimeout);
        for (const auto& [n, times] : reports) EXPECT_EQ(times, 1) << "peer " << n;
        EXPECT_EQ(detector.failures(), 4u);
        if (!did_fail) break;  // the pass made fewer than nth allocations: each was failed once
        failed = nth;
    }
    EXPECT_GE(failed, 1) << "no allocation of the pass was failed";
}

}  // namespace
}  // namespace kiv::mesh
