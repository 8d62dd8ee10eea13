// Packets addressed to this node once their session is known.
#include "mesh/node.hpp"

namespace kiv::mesh {

bool MeshNode::process_local_packet(const transport::ParsedPacket&, const std::shared_ptr<transport::KivSession>&,
                                    DispatchCtx&) {
    // Local delivery is not wired in yet: the packet is dropped and counts as unauthenticated.
    return false;
}

}  // namespace kiv::mesh
