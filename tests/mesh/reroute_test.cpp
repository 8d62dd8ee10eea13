// Rerouting on a bare routing table, peer-address table and proximity graph (no sockets).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "mesh/bare_tables.hpp"
#include "mesh/reroute.hpp"
#include "transport/failure_detector.hpp"
#include "transport/routing_table.hpp"

namespace kiv::mesh {
namespace {

using capability::ProximityGraph;
using capability::proximity_id;

using namespace std::chrono_literals;

using test::addr;
using test::kLocal, test::kA, test::kB, test::kC, test::kX, test::kD;
constexpr std::uint64_t kE = 0xE;

struct RerouteRig {
    std::shared_ptr<transport::RoutingTable> routes = std::make_shared<transport::RoutingTable>(kLocal);
    std::shared_ptr<PeerAddrs> peers = std::make_shared<PeerAddrs>();
    std::shared_ptr<ProximityGraph> graph = std::make_shared<ProximityGraph>(proximity_id(kLocal), capability::ProximityConfig{});
    ReroutePolicy policy{routes, peers};

    void peer(std::uint64_t id, std::uint16_t port) {
        peers->insert(id, addr(port));
        routes->add_route(id, addr(port));
    }
    std::optional<SocketAddr> hop(std::uint64_t d) const { return routes->lookup(d); }
    std::optional<std::uint64_t> saved(std::uint64_t d) const { return policy.saved_routes().get(d); }
};

// Failures declared by a real failure detector on a clock of the rig's own, wired as the node
// wires it: the detector's callbacks drive the policy, which asks the detector who else is failed.
struct DetectedRig : RerouteRig {
    std::shared_ptr<transport::FailureDetector> detector = transport::FailureDetector::with_config({.timeout = 1s});
    transport::FailureDetector::Clock::time_point now = transport::FailureDetector::Clock::now();
    std::vector<std::uint64_t> alive;

    DetectedRig() {
        policy.attach_failure_detector(detector);
        detector->set_on_failure(std::make_shared<const std::function<void(std::uint64_t)>>(
            [this](std::uint64_t n) { policy.on_failure(n); }));
        detector->set_on_recovery(std::make_shared<const std::function<void(std::uint64_t)>>(
            [this](std::uint64_t n) { policy.on_recovery(n); }));
    }
    void live_peer(std::uint64_t id, std::uint16_t port) {
        peer(id, port);
        alive.push_back(id);
        detector->heartbeat_at(id, addr(port), now);
    }
    // Live peers a, b and c on ports 1, 2 and 3, and d reached through b.
    void three_peers_with_d_through_b(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
        live_peer(a, 1);
        live_peer(b, 2);
        live_peer(c, 3);
        routes->add_route_with_metric(d, addr(2), 4);
    }
    // `id` falls silent; the others keep beating until the check that declares it failed.
    void fail(std::uint64_t id) {
        std::erase(alive, id);
        now += 10s;
        for (const std::uint64_t n : alive) detector->heartbeat_at(n, *peers->get(n), now);
        detector->check_all_at(now);
    }
    void recover(std::uint64_t id) {
        alive.push_back(id);
        detector->heartbeat_at(id, *peers->get(id), now);
    }
    // `id` becomes a proximity node, as its own pingwave makes it.
    void graph_node(std::uint64_t id) {
        capability::Pingwave w;
        w.origin = proximity_id(id);
        w.sequence = 1;
        graph->on_pingwave_from(w, proximity_id(id), {});
    }
};

TEST(Reroute, NothingToMove) {
    RerouteRig r;
    r.peer(kA, 1);
    r.peer(kB, 2);
    r.policy.on_failure(0x99);  // unknown node
    r.policy.on_failure(kB);    // only its own route goes through it
    EXPECT_EQ(r.hop(kA), addr(1));
    r.policy.on_recovery(kA);  // nothing saved for it
    EXPECT_EQ(r.hop(kA), addr(1));
    EXPECT_FALSE(r.saved(kA));
}

TEST(Reroute, WithoutAGraphRoutesMoveToAnotherPeerAndComeBackOnlyWithTheFirstFailedNode) {
    RerouteRig r;
    r.peer(kA, 1);
    r.peer(kB, 2);
    r.routes->add_route_with_metric(kD, addr(1), 5);  // d and e are reached through A
    r.routes->add_route_with_metric(kE, addr(1), 3);

    r.policy.on_failure(kA);
    for (auto d : {kA, kD, kE}) {
        EXPECT_EQ(r.hop(d), addr(2)) << d;
        EXPECT_EQ(r.saved(d), kA) << d;
    }
    // B fails too: the routes move again (to A, the only other peer) but stay recorded with A.
    r.policy.on_failure(kB);
    EXPECT_EQ(r.hop(kD), addr(1));
    EXPECT_EQ(r.saved(kD), kA);
    EXPECT_EQ(r.saved(kB), kB);
    r.policy.on_recovery(kB);  // restores only what B's failure recorded
    EXPECT_EQ(r.saved(kD), kA);
    EXPECT_EQ(r.hop(kB), addr(2));
    r.policy.on_recovery(kA);
    for (auto d : {kA, kD, kE}) {
        EXPECT_EQ(r.hop(d), addr(1)) << d;
        EXPECT_FALSE(r.saved(d)) << d;
    }
}

TEST(Reroute, PathSearchThenProximityFallback) {
    RerouteRig r;
    r.policy.attach_proximity(r.graph);
    r.peer(kA, 1);
    r.peer(kX, 3);
    r.peer(kB, 2);
    r.routes->add_route_with_metric(kD, addr(1), 4);
    r.graph->insert_or_update_edge(proximity_id(kLocal), proximity_id(kA), 1);
    r.graph->insert_or_update_edge(proximity_id(kA), proximity_id(kX), 1);
    r.graph->insert_or_update_edge(proximity_id(kX), proximity_id(kD), 1);
    r.policy.on_failure(kA);
    EXPECT_EQ(r.hop(kD), addr(3));  // local -> A -> X -> d: X

    RerouteRig s;
    s.policy.attach_proximity(s.graph);
    s.peer(kA, 1);
    s.peer(kB, 2);
    s.routes->add_route_with_metric(kD, addr(1), 4);
    capability::Pingwave w;
    w.origin = proximity_id(kB);
    w.sequence = 1;
    s.graph->on_pingwave_from(w, proximity_id(kB), {});  // B is a proximity node and a peer
    s.policy.on_failure(kA);
    EXPECT_EQ(s.hop(kD), addr(2));
}

// Peers A, B and C, d reached through B. A fails, then B: every route ends up through C, none on A,
// which keeps its table entries while it is failed. The peer table and the graph's node table
// iterate in an order keyed per process, so each set takes fresh ids for a new draw of that order.
TEST(Reroute, RoutesNeverMoveOntoAPeerDeclaredFailedEarlier) {
    for (std::uint64_t set = 0; set < 50; ++set) {
        for (const bool with_graph : {false, true}) {  // the fallback to any peer, or to a graph node
            SCOPED_TRACE(::testing::Message() << "set " << set << (with_graph ? " with graph" : ""));
            DetectedRig r;
            const std::uint64_t a = set << 8 | kA, b = set << 8 | kB, c = set << 8 | kC, d = set << 8 | kD;
            if (with_graph) {
                r.policy.attach_proximity(r.graph);
                for (const std::uint64_t id : {a, b, c}) r.graph_node(id);
            }
            r.three_peers_with_d_through_b(a, b, c, d);
            r.fail(a);
            r.fail(b);
            for (const auto& [dest, route] : r.routes->snapshot()) EXPECT_EQ(route.next_hop, addr(3)) << dest;
            EXPECT_EQ(r.saved(d), b);
        }
    }
}

// Every peer but B has failed when B fails: there is no alternate, and the routes through B are
// left as they were, not refreshed, to age out like any other route to a dead peer.
TEST(Reroute, NoLivePeerLeftMovesNothing) {
    for (const auto& others : {std::vector{kA}, std::vector{kA, kC}}) {
        SCOPED_TRACE(others.size());
        DetectedRig r;
        r.live_peer(kB, 2);
        for (const std::uint64_t o : others) r.live_peer(o, static_cast<std::uint16_t>(o));
        r.routes->add_route_with_metric(kD, addr(2), 4);
        for (const std::uint64_t o : others) r.fail(o);
        const auto before = r.routes->route(kD);
        r.fail(kB);
        for (const auto& [dest, route] : r.routes->snapshot()) EXPECT_EQ(route.next_hop, addr(2)) << dest;
        EXPECT_EQ(r.routes->route(kD)->updated, before->updated);
        EXPECT_FALSE(r.saved(kD));
    }
}

// A recovered peer is a candidate again: A fails and comes back, C fails, then B, and A, the only
// live peer left, takes d's route.
TEST(Reroute, ARecoveredPeerIsACandidateAgain) {
    DetectedRig r;
    r.three_peers_with_d_through_b(kA, kB, kC, kD);
    r.fail(kA);
    r.recover(kA);
    r.fail(kC);
    r.fail(kB);
    EXPECT_EQ(r.hop(kD), addr(1));
    EXPECT_EQ(r.saved(kD), kB);
}

TEST(Reroute, RoutesNoLongerThroughTheFailedPeerStay) {
    RerouteRig r;
    r.peer(kA, 1);
    r.peer(kB, 2);
    r.routes->add_route(kD, addr(1));
    r.routes->add_route(kD, addr(7));  // moved elsewhere before the failure
    r.policy.on_failure(kA);
    EXPECT_EQ(r.hop(kD), addr(7));
    EXPECT_FALSE(r.saved(kD));
}

}  // namespace
}  // namespace kiv::mesh
