// Rerouting on a bare routing table, peer-address table and proximity graph (no sockets).
#include <gtest/gtest.h>

#include "mesh/reroute.hpp"
#include "transport/routing_table.hpp"

namespace kiv::mesh {
namespace {

using capability::ProximityGraph;
using capability::proximity_id;

constexpr std::uint64_t kLocal = 1, kA = 0xA, kB = 0xB, kX = 0x10, kD = 0xD, kE = 0xE;

SocketAddr addr(std::uint16_t port) { return *SocketAddr::parse("127.0.0.1:" + std::to_string(port)); }

struct Rig {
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

TEST(Reroute, NothingToMove) {
    Rig r;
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
    Rig r;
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
    Rig r;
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

    Rig s;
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

TEST(Reroute, RoutesNoLongerThroughTheFailedPeerStay) {
    Rig r;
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
