// Capability announcements from peers.
#include "mesh/node.hpp"

namespace kiv::mesh {

void MeshNode::handle_announcement_events(const transport::EventList&, std::uint64_t, DispatchCtx&) {
    // Until announcements are indexed, they are dropped.
}

}  // namespace kiv::mesh
