#pragma once
// The search for another next hop toward a destination once a peer has failed: a shortest path
// through the proximity graph, else any graph node that is a known peer, else any known peer.
// Nothing checks that the chosen hop really reaches the destination.
#include <cstdint>
#include <optional>

#include "identity/capability/proximity.hpp"
#include "mesh/peer.hpp"

namespace kiv::mesh {

// The next hop for `dest` that avoids `failed`; none when no known peer other than `failed`
// is left. Without a graph only the last fallback runs.
std::optional<SocketAddr> find_alternate(std::uint64_t dest, std::uint64_t failed,
                                         const capability::ProximityGraph* graph, const PeerAddrs& peer_addrs);

// The three steps on their own.
std::optional<SocketAddr> alternate_by_path(std::uint64_t dest, std::uint64_t failed,
                                            const capability::ProximityGraph& graph, const PeerAddrs& peer_addrs);
std::optional<SocketAddr> alternate_by_proximity_node(std::uint64_t failed, const capability::ProximityGraph& graph,
                                                      const PeerAddrs& peer_addrs);
std::optional<SocketAddr> alternate_by_any_peer(std::uint64_t failed, const PeerAddrs& peer_addrs);

}  // namespace kiv::mesh
