// Capability announcements from peers.
#include "mesh/capability_inbound.hpp"
#include "mesh/node.hpp"

namespace kiv::mesh {

void MeshNode::handle_announcement_events(const transport::EventList& events, std::uint64_t sender, DispatchCtx& ctx) {
    // Each event is judged on its own: a refused one just returns, and the loop goes on to the
    // next.
    for (std::size_t i = 0; i < events.size(); ++i) handle_capability_announcement(events.view(i), sender, ctx);
}

}  // namespace kiv::mesh
