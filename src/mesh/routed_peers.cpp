#include "mesh/routed_peers.hpp"

#include <optional>
#include <vector>

#include "mesh/addresses.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"

namespace kiv::mesh {
namespace {

// The session of `id` if it is still the routed peer registered at `addr`.
std::shared_ptr<transport::KivSession> routed_session(const RoutedPeers::Tables& t, std::uint64_t id,
                                                      const SocketAddr& addr) {
    std::shared_ptr<transport::KivSession> session;
    t.peers.read(id, [&](const PeerEntry& e) {
        if (e.session && same_endpoint_exact(e.addr, addr)) session = e.session;
    });
    // A direct session at that address means the node joined directly meanwhile.
    if (session && t.addr_to_peer.get(addr) == id) return nullptr;
    return session;
}

std::uint64_t idle_ns(const transport::KivSession& s, std::uint64_t now_unix_ns) {
    const std::uint64_t last = s.last_activity_ns();
    return now_unix_ns > last ? now_unix_ns - last : 0;
}

// Removes the peer's entries, each only while it still names this registration.
void forget(const RoutedPeers::Tables& t, std::uint64_t id, const SocketAddr& addr,
            const std::shared_ptr<transport::KivSession>& session) {
    t.peers.erase_key_if(id, [&](const PeerEntry& e) { return e.session == session; });
    t.peer_addrs.erase_key_if(id, [&](const SocketAddr& a) { return same_endpoint_exact(a, addr); });
    t.routes.remove_if_next_hop(id, addr);
}

}  // namespace

std::vector<std::pair<std::uint64_t, SocketAddr>> RoutedPeers::entries() const {
    std::vector<std::pair<std::uint64_t, SocketAddr>> out;
    ids_.for_each([&](std::uint64_t id, const SocketAddr& addr) { out.emplace_back(id, addr); });
    return out;
}

bool RoutedPeers::make_room(const Tables& t, std::uint64_t min_idle_ns, std::uint64_t now_unix_ns) {
    if (ids_.size() < cap_) return true;
    struct Idlest {
        std::uint64_t id = 0;
        SocketAddr addr;
        std::shared_ptr<transport::KivSession> session;
        std::uint64_t idle = 0;
    };
    std::optional<Idlest> idlest;
    std::vector<std::pair<std::uint64_t, SocketAddr>> stale;
    for (const auto& [id, addr] : entries()) {
        auto session = routed_session(t, id, addr);
        if (!session) {
            stale.emplace_back(id, addr);
            continue;
        }
        const std::uint64_t idle = idle_ns(*session, now_unix_ns);
        if (!idlest || idle > idlest->idle) idlest = Idlest{id, addr, std::move(session), idle};
    }
    for (const auto& [id, addr] : stale) ids_.erase_key_if(id, [&](const SocketAddr& a) { return same_endpoint_exact(a, addr); });
    if (!stale.empty()) return true;
    if (!idlest || now_unix_ns == 0 || idlest->idle <= min_idle_ns) return false;
    forget(t, idlest->id, idlest->addr, idlest->session);
    ids_.erase_key_if(idlest->id, [&](const SocketAddr& a) { return same_endpoint_exact(a, idlest->addr); });
    return true;
}

std::size_t RoutedPeers::sweep(const Tables& t, std::uint64_t max_idle_ns, std::uint64_t now_unix_ns) {
    std::size_t forgotten = 0;
    for (const auto& [id, addr] : entries()) {
        auto session = routed_session(t, id, addr);
        if (session) {
            if (now_unix_ns == 0 || idle_ns(*session, now_unix_ns) <= max_idle_ns) continue;  // a clock before 1970 judges nobody
            forget(t, id, addr, session);
            ++forgotten;
        }
        ids_.erase_key_if(id, [&](const SocketAddr& a) { return same_endpoint_exact(a, addr); });
    }
    return forgotten;
}

}  // namespace kiv::mesh
