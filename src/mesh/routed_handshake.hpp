#pragma once
// Answering a Noise handshake that reached this node inside a routed packet: the pieces that
// decide whether a known peer may be replaced, and that undo a registration whose reply could
// not be sent.
#include <chrono>
#include <cstdint>
#include <memory>

#include "mesh/peer.hpp"

namespace kiv::transport {
class RoutingTable;
}

namespace kiv::mesh {

// What a routed handshake from a known peer does to the peer's entry.
enum class RotationOutcome : std::uint8_t {
    Keep,     // same static key: the existing session stays
    Reject,   // keys differ but the existing session was active within `session_timeout`, or
              // the wall clock reads before 1970
    Replace,  // keys differ and the existing session idled longer
};

// `now_unix_ns` 0 stands for a clock before 1970.
RotationOutcome routed_rotation_outcome(const PeerEntry& existing, const StaticKey& new_static_key,
                                        std::chrono::nanoseconds session_timeout, std::uint64_t now_unix_ns);
RotationOutcome routed_rotation_outcome(const PeerEntry& existing, const StaticKey& new_static_key,
                                        std::chrono::nanoseconds session_timeout);

// Holds a routed registration provisionally until its reply has left. Destroyed while armed, it
// removes the peer entry, the address entry and the route, each only while it still records the
// guard's address (a registration that replaced it meanwhile under another address stays).
class PeerRegistrationGuard {
public:
    PeerRegistrationGuard(SocketAddr addr, std::shared_ptr<PeerMap> peers, std::shared_ptr<PeerAddrs> peer_addrs,
                          std::shared_ptr<transport::RoutingTable> routes, std::uint64_t node_id) noexcept;
    PeerRegistrationGuard(PeerRegistrationGuard&& other) noexcept;
    PeerRegistrationGuard& operator=(PeerRegistrationGuard&&) = delete;
    PeerRegistrationGuard(const PeerRegistrationGuard&) = delete;
    PeerRegistrationGuard& operator=(const PeerRegistrationGuard&) = delete;
    ~PeerRegistrationGuard();

    void disarm() noexcept { armed_ = false; }
    bool armed() const noexcept { return armed_; }

private:
    SocketAddr addr_;
    std::shared_ptr<PeerMap> peers_;
    std::shared_ptr<PeerAddrs> peer_addrs_;
    std::shared_ptr<transport::RoutingTable> routes_;
    std::uint64_t node_id_;
    bool armed_ = true;
};

}  // namespace kiv::mesh
