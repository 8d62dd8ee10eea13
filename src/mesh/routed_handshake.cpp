// Handshakes that reach this node inside routed packets.
#include "mesh/node.hpp"

namespace kiv::mesh {

void MeshNode::handle_routed_handshake(const transport::ParsedPacket&, std::uint32_t, const SocketAddr&, DispatchCtx&) {
    // Routed handshakes are not answered yet: the packet is dropped.
}

}  // namespace kiv::mesh
