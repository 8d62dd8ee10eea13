// The node's own capability announcement and its spreading.
#include "mesh/node.hpp"

namespace kiv::mesh {

rt::Task<void> MeshNode::push_local_announcement(std::uint64_t) {
    // Nothing is stored until the node announces its capabilities.
    co_return;
}

}  // namespace kiv::mesh
