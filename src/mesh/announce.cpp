// The node's own capability announcement and its spreading: announce (sign, index, store, and
// broadcast at most once per interval), the push to a joining peer, and the forward of an inbound
// announcement to the neighbours.

// GCC 12 misreads Asio's coroutine-frame allocator (its operator new/delete pair) once frames
// are inlined into each other, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "mesh/control.hpp"
#include "mesh/node.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

inline constexpr std::uint16_t kAnnounceSubprotocol = 0x0C00;
inline constexpr std::uint32_t kAnnounceTtlSecs = 300;

std::span<const std::uint8_t> as_bytes(const std::string& s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

rt::Task<AdapterResult<>> MeshNode::announce_capabilities(capability::CapabilitySet capabilities) {
    const std::uint64_t version = announcement_version->fetch_add(1, std::memory_order_relaxed) + 1;
    auto announcement = capability::CapabilityAnnouncement::create(node_id, entity_id(), version, kAnnounceTtlSecs,
                                                                   std::move(capabilities));
    announcement.sign(identity);
    // Encoded once: the size check below and every send of the broadcast use these bytes.
    const std::string bytes = announcement.to_bytes();
    if (bytes.empty() || bytes.size() > kMaxAnnouncementBytes) {
        // Nothing of it is kept; give the version back unless another announce took one since.
        std::uint64_t expected = version;
        announcement_version->compare_exchange_strong(expected, version - 1, std::memory_order_relaxed);
        if (bytes.empty()) co_return std::unexpected(AdapterError::connection("announcement is not valid UTF-8"));
        co_return std::unexpected(AdapterError::connection(
            fmt::format("announcement too large: {} bytes (limit {})", bytes.size(), kMaxAnnouncementBytes)));
    }

    capability_index->index(announcement);
    local_announcement->store(std::make_shared<const capability::CapabilityAnnouncement>(std::move(announcement)));

    const auto now = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(last_broadcast->mu);
        if (last_broadcast->at) {
            // A reading before the stored instant counts as no time elapsed.
            const auto elapsed = now > *last_broadcast->at ? now - *last_broadcast->at : Duration::zero();
            if (elapsed < config.announce_min_interval) co_return AdapterResult<>{};
        }
        last_broadcast->at = now;
    }

    std::vector<SocketAddr> targets;
    peers->for_each([&](std::uint64_t, const PeerEntry& e) { targets.push_back(e.addr); });
    for (const auto& addr : targets) (void)co_await send_subprotocol(addr, kAnnounceSubprotocol, as_bytes(bytes));
    co_return AdapterResult<>{};
}

rt::Task<void> MeshNode::push_local_announcement(SocketAddr peer_addr) {
    const auto stored = local_announcement->load();
    if (!stored) co_return;
    const std::string bytes = stored->to_bytes();
    (void)co_await send_subprotocol(peer_addr, kAnnounceSubprotocol, as_bytes(bytes));
}

void MeshNode::forward_capability_announcement(Bytes announcement, std::uint64_t origin, std::uint64_t sender,
                                               std::shared_ptr<transport::RoutingTable> routes,
                                               std::shared_ptr<PeerMap> peers, std::shared_ptr<AddrSet> partitioned,
                                               std::shared_ptr<transport::KivSocket> socket) {
    // A copy that no receiver would take is not worth a packet (and would not fit one).
    if (announcement.size() > kMaxControlPayload) return;
    auto runtime = rt::Runtime::current();
    if (!runtime) return;
    runtime->spawn([](Bytes bytes, std::uint64_t origin, std::uint64_t sender,
                      std::shared_ptr<transport::RoutingTable> routes, std::shared_ptr<PeerMap> peers,
                      std::shared_ptr<AddrSet> partitioned,
                      std::shared_ptr<transport::KivSocket> socket) -> rt::Task<void> {
        const auto toward_origin = routes->lookup(origin);
        std::vector<PeerEntry> targets;
        peers->for_each([&](std::uint64_t, const PeerEntry& e) {
            if (e.node_id == sender || (toward_origin && e.addr == *toward_origin) || partitioned->contains(e.addr))
                return;
            if (e.session) targets.push_back(e);
        });
        for (const auto& peer : targets) {
            const Bytes packet = build_control_packet(*peer.session, kAnnounceSubprotocol, bytes);
            (void)co_await socket->send_to(packet.span(), peer.addr);
            peer.session->touch();  // after every attempt, sent or not
        }
    }(std::move(announcement), origin, sender, std::move(routes), std::move(peers), std::move(partitioned),
                                 std::move(socket)));
}

}  // namespace kiv::mesh
