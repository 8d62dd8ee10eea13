// Channel membership requests and acknowledgements from peers.
#include "mesh/node.hpp"

namespace kiv::mesh {

void MeshNode::handle_membership_events(const transport::EventList&, std::uint64_t, DispatchCtx&) {
    // Until channels take members, membership traffic is dropped.
}

}  // namespace kiv::mesh
