#include "mesh/receive_limits.hpp"

namespace kiv::mesh {

using namespace std::chrono_literals;

ReceiveLimits::ReceiveLimits()
    : handshakes_by_source_(HANDSHAKES_PER_SOURCE, 1s, MAX_HANDSHAKE_SOURCES), handshakes_by_pool_(HANDSHAKES_PER_POOL, 1s, 2),
      announcement_forwards_(ANNOUNCEMENT_FORWARDS_PER_ORIGIN, ANNOUNCEMENT_FORWARD_WINDOW, MAX_ANNOUNCEMENT_ORIGINS) {}

bool ReceiveLimits::allow_routed_handshake(const SocketAddr& from, bool from_direct_peer, Clock::time_point now) {
    // A source over its own limit does not draw on its pool.
    return handshakes_by_source_.allow_at(from, now) && handshakes_by_pool_.allow_at(from_direct_peer, now);
}

}  // namespace kiv::mesh
