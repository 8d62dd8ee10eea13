#include "mesh/learned_route.hpp"

#include "transport/failure_detector.hpp"
#include "transport/routing_table.hpp"

namespace kiv::mesh {

void learn_route(const DispatchCtx& ctx, std::uint64_t dest, const SocketAddr& via, std::uint16_t metric) {
    std::optional<SocketAddr> own;
    ctx.peers->read(dest, [&](const PeerEntry& e) { own = e.addr; });
    // Only direct peers own their address in addr_to_peer; a routed peer's address is its relay's.
    if (own && ctx.addr_to_peer->get(*own) == dest) {
        const auto state = ctx.failure_detector->state(dest);
        if (!state || state->status != transport::NodeStatus::Failed) {
            ctx.routes->add_route(dest, *own);
            return;
        }
    }
    ctx.routes->add_route_with_metric(dest, via, metric);
}

}  // namespace kiv::mesh
