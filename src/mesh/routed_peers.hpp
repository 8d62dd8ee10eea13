#pragma once
// The peers that routed handshakes registered. Anyone who holds the pre-shared key can make one,
// at an address of its choosing, and nothing else ever removes one (routed peers have no failure
// detector entry), so they are capped and forgotten once idle past the long-failure limit.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "mesh/peer.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {
class RoutingTable;
}

namespace kiv::mesh {

class RoutedPeers {
public:
    // Each holds a session (7 to 15 KB with its builders), so at most about 15 MB.
    static constexpr std::size_t MAX = 1024;

    // The tables a routed peer lives in.
    struct Tables {
        PeerMap& peers;
        PeerAddrs& peer_addrs;
        const AddrToPeer& addr_to_peer;
        transport::RoutingTable& routes;
    };

    explicit RoutedPeers(std::size_t cap = MAX) : cap_(cap) {}
    RoutedPeers(const RoutedPeers&) = delete;
    RoutedPeers& operator=(const RoutedPeers&) = delete;

    // Whether one more routed peer may be registered: below the cap, or once the routed peer idle
    // longest, if idle longer than `min_idle_ns`, has been forgotten to make room.
    bool make_room(const Tables& t, std::uint64_t min_idle_ns, std::uint64_t now_unix_ns);
    // Records a routed peer registered behind the relay at `addr`.
    void add(std::uint64_t id, const SocketAddr& addr) { ids_.insert(id, addr); }
    // Forgets, with their table entries, routed peers idle longer than `max_idle_ns`; drops records
    // of ids that are no longer routed peers there (rolled back, replaced, joined directly).
    // Returns how many peers were forgotten.
    std::size_t sweep(const Tables& t, std::uint64_t max_idle_ns, std::uint64_t now_unix_ns);

    std::size_t size() const { return ids_.size(); }
    std::size_t cap() const noexcept { return cap_; }

private:
    std::vector<std::pair<std::uint64_t, SocketAddr>> entries() const;

    std::size_t cap_;
    ShardedMap<std::uint64_t, SocketAddr> ids_;  // node id -> the relay address it registered at
};

}  // namespace kiv::mesh
