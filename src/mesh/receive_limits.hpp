#pragma once
// Work the receive loop does for senders it cannot yet tell from an attacker, and its limits.
// Owned by the receive task alone, so nothing here is locked.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "mesh/peer.hpp"
#include "util/window_limiter.hpp"

namespace kiv::mesh {

struct ReceiveLimits {
    using Clock = std::chrono::steady_clock;

    // A routed handshake costs the responder several X25519 operations (about 100 µs) before it
    // knows whether the sender holds the key.
    static constexpr std::uint32_t HANDSHAKES_PER_SOURCE = 32;  // per second from one address: a relay passing on many joins
    static constexpr std::uint32_t HANDSHAKES_PER_POOL = 128;   // per second in each pool: a few percent of a core
    static constexpr std::size_t MAX_HANDSHAKE_SOURCES = 65'536;  // tracked addresses (spoofed ones cost memory)

    // Passing an announcement on costs a packet to every peer, each of which passes it on again.
    static constexpr std::uint32_t ANNOUNCEMENT_FORWARDS_PER_ORIGIN = 3;  // per window: one broadcast, and pushes to joining peers
    static constexpr std::chrono::seconds ANNOUNCEMENT_FORWARD_WINDOW{10};  // a node broadcasts at most once in it
    static constexpr std::size_t MAX_ANNOUNCEMENT_ORIGINS = 65'536;       // tracked origins (fresh identities cost memory)

    ReceiveLimits();

    // Whether a routed handshake that arrived from `from` may be answered now. Handshakes relayed
    // by a direct peer and all others draw on separate pools, so a flood from strangers cannot
    // starve joins through the node's own neighbours.
    bool allow_routed_handshake(const SocketAddr& from, bool from_direct_peer, Clock::time_point now);

    // Whether an announcement of `origin` may be passed on now.
    bool allow_announcement_forward(std::uint64_t origin, Clock::time_point now) {
        return announcement_forwards_.allow_at(origin, now);
    }

private:
    WindowLimiter<SocketAddr, SocketAddrHash> handshakes_by_source_;
    WindowLimiter<bool> handshakes_by_pool_;
    WindowLimiter<std::uint64_t> announcement_forwards_;
};

}  // namespace kiv::mesh
