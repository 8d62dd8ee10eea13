/*
 * Picks another peer address to send to when some nodes have failed. The constructor does the
 * searching once: it sorts the failed ids, finds one fallback among the peers and one among the
 * graph's nodes, and runs a breadth-first search from the local node. find() then answers per
 * destination, preferring a hop on the path, then the graph node, then the peer. The free
 * functions build a finder for a single answer, so several destinations are cheaper with one
 * shared finder.
 */
#include "mesh/alternate.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "util/keyed_id_hash.hpp"

namespace kiv::mesh {

using capability::ProximityId;

std::size_t AlternateFinder::IdHash::operator()(const ProximityId& id) const noexcept {
    // Keyed: pingwaves name the nodes of the graph.
    return static_cast<std::size_t>(keyed::bytes(id.data(), id.size()));
}

AlternateFinder::AlternateFinder(std::vector<std::uint64_t> failed, const capability::ProximityGraph* graph,
                                 const PeerAddrs& peer_addrs)
    : failed_(std::move(failed)), peer_addrs_(peer_addrs) {
    // is_failed() is a binary search, so the sort must precede its first use just below.
    std::ranges::sort(failed_);
    if (auto hit = peer_addrs.find_first([&](std::uint64_t id, const SocketAddr&) { return !is_failed(id); }))
        by_peer_ = hit->second;
    if (!graph) return;
    local_ = graph->local_id();

    for (const auto& n : graph->nodes()) {
        const std::uint64_t id = capability::node_id_of(n.id);
        // An id of 0 is passed over like a failed one. The first remaining node with a peer
        // address wins, in the graph's order and not by distance.
        if (id == 0 || is_failed(id)) continue;
        if (auto addr = peer_addrs.get(id)) {
            by_node_ = addr;
            break;
        }
    }

    // Adjacency in the edge table's order: failures are rare and the graph changes between them.
    std::unordered_map<ProximityId, std::vector<ProximityId>, IdHash> adjacency;
    for (const auto& e : graph->edges()) adjacency[e.from].push_back(e.to);
    // Entering the local id first marks it visited, so an edge leading back to it cannot give it
    // another parent.
    parent_.emplace(local_, local_);
    std::deque<ProximityId> queue{local_};
    while (!queue.empty()) {
        const ProximityId at = queue.front();
        queue.pop_front();
        auto it = adjacency.find(at);
        if (it == adjacency.end()) continue;
        for (const auto& next : it->second) {
            // Only the first arrival sets a parent, so stored paths have the fewest hops and
            // cycles end.
            if (parent_.try_emplace(next, at).second) queue.push_back(next);
        }
    }
}

std::optional<SocketAddr> AlternateFinder::by_path(std::uint64_t dest) const {
    const ProximityId target = capability::proximity_id(dest);
    if (target == local_ || !parent_.contains(target)) return std::nullopt;
    std::vector<ProximityId> path;  // destination back to (excluding) the local id
    for (ProximityId at = target; at != local_; at = parent_.at(at)) path.push_back(at);
    // Nearest hop first: on a path local, A, B with A failed, B is tried next; the destination
    // itself comes last.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const std::uint64_t id = capability::node_id_of(*it);
        if (is_failed(id)) continue;
        if (auto addr = peer_addrs_.get(id)) return addr;
    }
    return std::nullopt;
}

bool AlternateFinder::is_failed(std::uint64_t id) const { return std::ranges::binary_search(failed_, id); }

std::optional<SocketAddr> AlternateFinder::find(std::uint64_t dest) const {
    if (auto a = by_path(dest)) return a;
    if (by_node_) return by_node_;
    return by_peer_;
}

std::optional<SocketAddr> find_alternate(std::uint64_t dest, std::vector<std::uint64_t> failed,
                                         const capability::ProximityGraph* graph, const PeerAddrs& peer_addrs) {
    return AlternateFinder(std::move(failed), graph, peer_addrs).find(dest);
}

std::optional<SocketAddr> alternate_by_path(std::uint64_t dest, std::vector<std::uint64_t> failed,
                                            const capability::ProximityGraph& graph, const PeerAddrs& peer_addrs) {
    return AlternateFinder(std::move(failed), &graph, peer_addrs).by_path(dest);
}

std::optional<SocketAddr> alternate_by_proximity_node(std::vector<std::uint64_t> failed,
                                                      const capability::ProximityGraph& graph,
                                                      const PeerAddrs& peer_addrs) {
    return AlternateFinder(std::move(failed), &graph, peer_addrs).by_proximity_node();
}

std::optional<SocketAddr> alternate_by_any_peer(std::vector<std::uint64_t> failed, const PeerAddrs& peer_addrs) {
    // Without a graph the constructor stops after the peer fallback, which is all this needs.
    return AlternateFinder(std::move(failed), nullptr, peer_addrs).by_any_peer();
}

}  // namespace kiv::mesh
