// The next-hop search of rerouting, on a bare graph and peer table (no sockets).
#include <gtest/gtest.h>

#include "mesh/alternate.hpp"
#include "mesh/bare_tables.hpp"

namespace kiv::mesh {
namespace {

using capability::ProximityGraph;
using capability::proximity_id;

using test::addr;
using test::kLocal, test::kA, test::kB, test::kC, test::kX, test::kD;

struct Fixture {
    ProximityGraph graph{proximity_id(kLocal), {}};
    PeerAddrs peers;

    void edge(std::uint64_t from, std::uint64_t to) { graph.insert_or_update_edge(proximity_id(from), proximity_id(to), 1); }
    // A node entry for `origin`, learnt through neighbour `via`.
    void node(std::uint64_t origin, std::uint64_t via) {
        capability::Pingwave p;
        p.origin = proximity_id(origin);
        p.sequence = 1;
        graph.on_pingwave_from(p, proximity_id(via), {});
    }
};

TEST(Alternate, PathThroughTheFailedPeerYieldsTheNextKnownNodeOnIt) {
    Fixture f;
    f.edge(kLocal, kA);
    f.edge(kA, kX);
    f.edge(kX, kD);
    f.peers.insert(kA, addr(1));
    f.peers.insert(kX, addr(2));
    EXPECT_EQ(alternate_by_path(kD, {kA}, f.graph, f.peers), addr(2));
    EXPECT_EQ(find_alternate(kD, {kA}, &f.graph, f.peers), addr(2));
    // The destination itself counts when it is the first known node after the failed one.
    f.peers.erase(kX);
    f.peers.insert(kD, addr(3));
    EXPECT_EQ(alternate_by_path(kD, {kA}, f.graph, f.peers), addr(3));
}

TEST(Alternate, FallbacksInOrder) {
    struct Case {
        const char* name;
        bool with_graph;
        bool graph_node_known;  // the graph holds node B and peer_addrs knows B
        bool other_peer;        // peer_addrs knows some peer C not in the graph
        std::optional<std::uint16_t> want;
    };
    const Case cases[] = {
        {"no path: known proximity node", true, true, false, 11},
        {"no path, no known graph node: any peer", true, false, true, 12},
        {"no graph: any peer", false, true, false, 11},
        {"nobody but the failed peer", true, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.peers.insert(kA, addr(1));  // the failed peer is never chosen
        f.node(kA, kA);
        if (c.graph_node_known) {
            f.node(kB, kB);
            f.peers.insert(kB, addr(11));
        }
        if (c.other_peer) f.peers.insert(0xC, addr(12));
        auto got = find_alternate(kD, {kA}, c.with_graph ? &f.graph : nullptr, f.peers);
        if (c.want) {
            EXPECT_EQ(got, addr(*c.want));
        } else {
            EXPECT_FALSE(got);
        }
    }
}

// A fails now and B failed earlier; each search has A, B and C to choose from (the path
// local -> A -> B -> C -> d, the graph nodes, the peers) and takes C, whatever the tables' order.
// Once C has failed too, none finds anything.
TEST(Alternate, EverySearchPassesOverEveryFailedPeer) {
    for (const bool c_failed : {false, true}) {
        SCOPED_TRACE(c_failed ? "C failed too" : "C alive");
        Fixture f;
        f.edge(kLocal, kA);
        f.edge(kA, kB);
        f.edge(kB, kC);
        f.edge(kC, kD);
        for (const std::uint64_t id : {kA, kB, kC}) {
            f.node(id, id);
            f.peers.insert(id, addr(static_cast<std::uint16_t>(id)));
        }
        std::vector<std::uint64_t> failed{kA, kB};
        if (c_failed) failed.push_back(kC);
        const std::optional<SocketAddr> want = c_failed ? std::nullopt : std::optional(addr(kC));
        EXPECT_EQ(alternate_by_path(kD, failed, f.graph, f.peers), want);
        EXPECT_EQ(alternate_by_proximity_node(failed, f.graph, f.peers), want);
        EXPECT_EQ(alternate_by_any_peer(failed, f.peers), want);
        EXPECT_EQ(find_alternate(kD, failed, &f.graph, f.peers), want);
    }
}

TEST(Alternate, ProximityNodeZeroAndTheLocalDestinationAreSkipped) {
    Fixture f;
    f.node(0, 0);  // a node whose id reads 0 is never an alternate
    f.peers.insert(0, addr(5));
    EXPECT_FALSE(alternate_by_proximity_node({kA}, f.graph, f.peers));
    EXPECT_FALSE(alternate_by_path(kLocal, {kA}, f.graph, f.peers));
}

}  // namespace
}  // namespace kiv::mesh
