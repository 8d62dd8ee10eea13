#pragma once
// The search for another next hop toward a destination once a peer has failed: a shortest path
// through the proximity graph, else any graph node that is a known peer, else any known peer.
// None of the three ever picks a failed peer: the one failing now or any other still declared
// failed, whose entries stay in the tables until the peer is forgotten. Nothing checks that the
// chosen hop really reaches the destination.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "identity/capability/proximity.hpp"
#include "mesh/peer.hpp"

namespace kiv::mesh {

// The searches of one failure, made once for all the destinations it moves: one breadth-first
// walk of the graph from this node (its tree holds the shortest path to every reachable node), and
// the two fallbacks, which do not depend on the destination. A failure can move as many routes as
// forged pingwaves taught, so a walk per destination would be quadratic.
class AlternateFinder {
public:
    // `failed`: the peer failing now and every other peer declared failed, in any order. Without a
    // graph only the last fallback runs.
    AlternateFinder(std::vector<std::uint64_t> failed, const capability::ProximityGraph* graph,
                    const PeerAddrs& peer_addrs);

    // The next hop for `dest` that avoids every failed peer; none when no live known peer is left.
    std::optional<SocketAddr> find(std::uint64_t dest) const;
    // The first live known peer on the shortest path to `dest`.
    std::optional<SocketAddr> by_path(std::uint64_t dest) const;
    // Any graph node that is a live known peer; any live known peer.
    const std::optional<SocketAddr>& by_proximity_node() const noexcept { return by_node_; }
    const std::optional<SocketAddr>& by_any_peer() const noexcept { return by_peer_; }

private:
    struct IdHash {
        std::size_t operator()(const capability::ProximityId& id) const noexcept;
    };
    bool is_failed(std::uint64_t id) const;

    std::vector<std::uint64_t> failed_;  // sorted
    const PeerAddrs& peer_addrs_;
    capability::ProximityId local_{};
    std::unordered_map<capability::ProximityId, capability::ProximityId, IdHash> parent_;  // node -> reached from
    std::optional<SocketAddr> by_node_;
    std::optional<SocketAddr> by_peer_;
};

// One search on its own (for a single destination).
std::optional<SocketAddr> find_alternate(std::uint64_t dest, std::vector<std::uint64_t> failed,
                                         const capability::ProximityGraph* graph, const PeerAddrs& peer_addrs);

// The three steps on their own.
std::optional<SocketAddr> alternate_by_path(std::uint64_t dest, std::vector<std::uint64_t> failed,
                                            const capability::ProximityGraph& graph, const PeerAddrs& peer_addrs);
std::optional<SocketAddr> alternate_by_proximity_node(std::vector<std::uint64_t> failed,
                                                      const capability::ProximityGraph& graph,
                                                      const PeerAddrs& peer_addrs);
std::optional<SocketAddr> alternate_by_any_peer(std::vector<std::uint64_t> failed, const PeerAddrs& peer_addrs);

}  // namespace kiv::mesh
