// Capability discovery restricted by scope: what the index finds, seen through the scope tags
// of each node and the node's idea of its own subnet.
#include "mesh/node.hpp"

namespace kiv::mesh {

bool MeshNode::same_subnet(std::uint64_t candidate) const {
    if (candidate == node_id) return true;
    if (auto subnet = peer_subnets->get(candidate)) return *subnet == local_subnet;
    // A node without a policy cannot place a peer, so an unplaced peer counts as outside.
    return subnet_policy != nullptr;
}

std::vector<std::uint64_t> MeshNode::find_nodes_by_filter_scoped(const capability::CapabilityFilter& filter,
                                                                 const capability::ScopeFilter& scope) const {
    return capability_index->query_scoped(filter, scope, [this](std::uint64_t id) { return same_subnet(id); });
}

std::optional<std::uint64_t> MeshNode::find_best_node_scoped(const capability::CapabilityRequirement& requirement,
                                                             const capability::ScopeFilter& scope) const {
    return capability_index->find_best_node_scoped(requirement, scope,
                                                   [this](std::uint64_t id) { return same_subnet(id); });
}

}  // namespace kiv::mesh
