#pragma once
// The search for another next hop toward a destination once a peer has failed: a shortest path
// through the proximity graph, else any graph node that is a known peer, else any known peer.
// Nothing checks that the chosen hop really reaches the destination.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "identity/capability/proximity.hpp"
#include "mesh/peer.hpp"

namespace kiv::mesh {

// The searches of one failure, made once for all the destinations it moves: one breadth-first
// walk of the graph from this node (its tree holds the shortest path to every reachable node), and
// the two fallbacks, which do not depend on the destination. A failure can move as many routes as
// forged pingwaves taught, so a walk per destination would be quadratic.
class AlternateFinder {
public:
    // Without a graph only the last fallback runs.
    AlternateFinder(std::uint64_t failed, const capability::ProximityGraph* graph, const PeerAddrs& peer_addrs);

    // The next hop for `dest` that avoids the failed peer; none when no known peer other than it
    // is left.
    std::optional<SocketAddr> find(std::uint64_t dest) const;
    // The first known peer other than the failed one on the shortest path to `dest`.
    std::optional<SocketAddr> by_path(std::uint64_t dest) const;
    // Any graph node that is a known peer; any known peer.
    const std::optional<SocketAddr>& by_proximity_node() const noexcept { return by_node_; }
    const std::optional<SocketAddr>& by_any_peer() const noexcept { return by_peer_; }

private:
    struct IdHash {
        std::size_t operator()(const capability::ProximityId& id) const noexcept;
    };
    std::uint64_t failed_;
    const PeerAddrs& peer_addrs_;
    capability::ProximityId local_{};
    std::unordered_map<capability::ProximityId, capability::ProximityId, IdHash> parent_;  // node -> reached from
    std::optional<SocketAddr> by_node_;
    std::optional<SocketAddr> by_peer_;
};

// One search on its own (for a single destination).
std::optional<SocketAddr> find_alternate(std::uint64_t dest, std::uint64_t failed,
                                         const capability::ProximityGraph* graph, const PeerAddrs& peer_addrs);

// The three steps on their own.
std::optional<SocketAddr> alternate_by_path(std::uint64_t dest, std::uint64_t failed,
                                            const capability::ProximityGraph& graph, const PeerAddrs& peer_addrs);
std::optional<SocketAddr> alternate_by_proximity_node(std::uint64_t failed, const capability::ProximityGraph& graph,
                                                      const PeerAddrs& peer_addrs);
std::optional<SocketAddr> alternate_by_any_peer(std::uint64_t failed, const PeerAddrs& peer_addrs);

}  // namespace kiv::mesh
