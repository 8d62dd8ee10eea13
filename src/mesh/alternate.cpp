#include "mesh/alternate.hpp"

#include <deque>
#include <unordered_map>
#include <vector>

namespace kiv::mesh {
namespace {

using capability::ProximityId;

struct IdHash {
    std::size_t operator()(const ProximityId& id) const noexcept {
        // Ids carry the node id in their first 8 bytes; the rest is folded in for foreign ids.
        std::size_t h = 0xcbf29ce484222325ull;
        for (auto b : id) h = (h ^ b) * 0x100000001b3ull;
        return h;
    }
};

}  // namespace

std::optional<SocketAddr> alternate_by_path(std::uint64_t dest, std::uint64_t failed,
                                            const capability::ProximityGraph& graph, const PeerAddrs& peer_addrs) {
    const ProximityId target = capability::proximity_id(dest);
    const ProximityId& local = graph.local_id();
    if (target == local) return std::nullopt;

    // Adjacency in the edge table's order, rebuilt per search: failures are rare and the graph
    // changes between them.
    std::unordered_map<ProximityId, std::vector<ProximityId>, IdHash> adjacency;
    for (const auto& e : graph.edges()) adjacency[e.from].push_back(e.to);

    std::unordered_map<ProximityId, ProximityId, IdHash> parent;  // node -> the node it was reached from
    parent.emplace(local, local);
    std::deque<ProximityId> queue{local};
    bool reached = false;
    while (!queue.empty()) {
        const ProximityId at = queue.front();
        queue.pop_front();
        if (at == target) {
            reached = true;
            break;
        }
        auto it = adjacency.find(at);
        if (it == adjacency.end()) continue;
        for (const auto& next : it->second) {
            if (parent.try_emplace(next, at).second) queue.push_back(next);
        }
    }
    if (!reached) return std::nullopt;

    std::vector<ProximityId> path;  // destination back to (excluding) the local id
    for (ProximityId at = target; at != local; at = parent.at(at)) path.push_back(at);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const std::uint64_t id = capability::node_id_of(*it);
        if (id == failed) continue;
        if (auto addr = peer_addrs.get(id)) return addr;
    }
    return std::nullopt;
}

std::optional<SocketAddr> alternate_by_proximity_node(std::uint64_t failed, const capability::ProximityGraph& graph,
                                                      const PeerAddrs& peer_addrs) {
    for (const auto& n : graph.nodes()) {
        const std::uint64_t id = capability::node_id_of(n.id);
        if (id == failed || id == 0) continue;
        if (auto addr = peer_addrs.get(id)) return addr;
    }
    return std::nullopt;
}

std::optional<SocketAddr> alternate_by_any_peer(std::uint64_t failed, const PeerAddrs& peer_addrs) {
    auto hit = peer_addrs.find_first([&](std::uint64_t id, const SocketAddr&) { return id != failed; });
    if (!hit) return std::nullopt;
    return hit->second;
}

std::optional<SocketAddr> find_alternate(std::uint64_t dest, std::uint64_t failed,
                                         const capability::ProximityGraph* graph, const PeerAddrs& peer_addrs) {
    if (graph) {
        if (auto a = alternate_by_path(dest, failed, *graph, peer_addrs)) return a;
        if (auto a = alternate_by_proximity_node(failed, *graph, peer_addrs)) return a;
    }
    return alternate_by_any_peer(failed, peer_addrs);
}

}  // namespace kiv::mesh
