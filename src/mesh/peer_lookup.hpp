#pragma once
// Finding the peer a session belongs to. The session id travels in the clear, so these only ever
// pick among the node's own sessions.
#include <cstdint>
#include <optional>

#include "mesh/peer.hpp"
#include "transport/session.hpp"

namespace kiv::mesh {

// The first peer whose session carries `session_id`, in map order.
inline std::optional<PeerEntry> peer_by_session_id(const PeerMap& peers, std::uint64_t session_id) {
    auto hit = peers.find_first(
        [&](std::uint64_t, const PeerEntry& e) { return e.session && e.session->session_id() == session_id; });
    if (!hit) return std::nullopt;
    return std::move(hit->second);
}

// The peer whose session carries `session_id`: the one registered at `addr` when its session
// matches, else the scan by session id.
inline std::optional<PeerEntry> peer_at(const AddrToPeer& addr_to_peer, const PeerMap& peers,
                                        const transport::SocketAddr& addr, std::uint64_t session_id) {
    std::optional<PeerEntry> found;
    addr_to_peer.read(addr, [&](std::uint64_t id) {
        peers.read(id, [&](const PeerEntry& e) {
            if (e.session && e.session->session_id() == session_id) found = e;
        });
    });
    if (found) return found;
    return peer_by_session_id(peers, session_id);
}

// The peer of `session`, found from the session's address.
inline std::optional<PeerEntry> peer_of_session(const AddrToPeer& addr_to_peer, const PeerMap& peers,
                                                const transport::KivSession& session) {
    return peer_at(addr_to_peer, peers, session.peer_addr(), session.session_id());
}

}  // namespace kiv::mesh
