#pragma once
// Routes learned from what neighbours advertise (pingwaves, relayed announcements), which
// nothing authenticates.
#include <cstdint>

#include "mesh/dispatch_ctx.hpp"

namespace kiv::mesh {

// add_route_with_metric (dest, via, metric), except for a direct peer that the failure detector
// has not declared failed: its session wins over any learned path, so an advert about it, from
// whoever, only confirms the route to its own address.
void learn_route(const DispatchCtx& ctx, std::uint64_t dest, const SocketAddr& via, std::uint16_t metric);

}  // namespace kiv::mesh
