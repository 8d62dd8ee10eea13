// Control payloads to one direct peer.
#include <fmt/format.h>

#include "mesh/control.hpp"
#include "mesh/node.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

namespace kiv::mesh {

rt::Task<AdapterResult<>> MeshNode::send_subprotocol(SocketAddr addr, std::uint16_t subprotocol_id,
                                                     std::span<const std::uint8_t> payload) {
    if (partitioned->contains(addr)) co_return AdapterResult<>{};
    // Receivers drop payloads above 8112 bytes, and beyond 65535 the header's length wraps: refuse
    // before a stream is made or a sequence number taken.
    if (payload.size() > kMaxControlPayload) {
        co_return std::unexpected(AdapterError::connection(
            fmt::format("event too large: {} bytes (limit {})", payload.size(), kMaxControlPayload)));
    }
    const auto id = addr_to_peer->get(addr);
    if (!id) co_return std::unexpected(AdapterError::connection("unknown peer"));
    std::shared_ptr<transport::KivSession> session;
    peers->read(*id, [&](const PeerEntry& e) { session = e.session; });
    if (!session) co_return std::unexpected(AdapterError::connection("unknown peer"));

    const Bytes packet = build_control_packet(*session, subprotocol_id, Bytes::copy_from(payload));
    auto sent = co_await socket->send_to(packet.span(), addr);
    if (!sent) co_return std::unexpected(AdapterError::connection(fmt::format("send failed: {}", sent.error().display())));
    session->touch();
    co_return AdapterResult<>{};
}

}  // namespace kiv::mesh
