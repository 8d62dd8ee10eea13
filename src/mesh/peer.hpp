#pragma once
// One connected peer and the node's peer tables. The tables are shared (reference-counted) so
// that the node's tasks can hold them without holding the node.
#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "transport/address.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {
class KivSession;
}

namespace kiv::mesh {

using transport::SocketAddr;
using transport::SocketAddrHash;
using StaticKey = std::array<std::uint8_t, 32>;

struct PeerEntry {
    SocketAddr addr;  // where the peer's packets go (for a routed peer: the relay's address)
    std::shared_ptr<transport::KivSession> session;
    std::uint64_t node_id = 0;
    // The remote static key of the handshake: the responder's public key on the initiator side,
    // all zeros on the responder side (the pattern never sends the initiator's key).
    StaticKey static_key{};
};

using PeerMap = ShardedMap<std::uint64_t, PeerEntry>;                  // node id -> peer
using AddrToPeer = ShardedMap<SocketAddr, std::uint64_t, SocketAddrHash>;  // direct peers only
using PeerAddrs = ShardedMap<std::uint64_t, SocketAddr>;               // direct and routed peers
using AddrSet = ShardedMap<SocketAddr, std::monostate, SocketAddrHash>;

}  // namespace kiv::mesh
