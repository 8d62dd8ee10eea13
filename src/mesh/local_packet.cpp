// Packets addressed to this node once their session is known: replay check, decryption, commit,
// and the events by subprotocol (stream data, window grants, migration, membership,
// announcements).

#include <new>

#include "mesh/node.hpp"
#include "mesh/peer_lookup.hpp"
#include "mesh/window_grant.hpp"
#include "transport/cipher.hpp"
#include "transport/session.hpp"

namespace kiv::mesh {
namespace {

void on_stream_data(const transport::ParsedPacket& pkt, Bytes plain,
                    const std::shared_ptr<transport::KivSession>& session, DispatchCtx& ctx) {
    const std::uint64_t stream_id = pkt.header.stream_id();
    const std::uint64_t seq = pkt.header.sequence();
    const auto shard = static_cast<std::uint16_t>(ctx.num_shards == 0 ? 0 : stream_id % ctx.num_shards);

    // The reliability verdict decides the accounting and the grant, never delivery.
    bool grant = false;
    std::uint64_t consumed = 0;
    session->get_or_create_stream(stream_id, [&](transport::StreamState& s) {
        if (!s.with_reliability(seq)) return;
        s.update_rx_seq(seq);
        if (s.rx_window == 0) return;
        const std::uint64_t bytes = std::uint64_t{pkt.header.payload_len()} + kPacketOverhead;
        consumed = s.rx_consumed.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        s.rx_limit.fetch_add(bytes, std::memory_order_relaxed);
        grant = true;
    });
    if (grant) {
        if (auto peer = peer_of_session(*ctx.addr_to_peer, *ctx.peers, *session)) {
            MeshNode::send_stream_window_grant(ctx.socket, ctx.partitioned, session, peer->addr, stream_id, consumed);
        }
    }

    // The packet is queued whole; polls make its events.
    const std::uint16_t count = pkt.header.event_count();
    if (count == 0) return;
    const auto push = [&](const std::shared_ptr<InboundQueue>& q) { q->push(std::move(plain), count, seq, shard); };
    // The queue is nearly always there: under the map's read lock, which a host polling the shard
    // meanwhile shares instead of waking us from.
    if (!ctx.inbound->read(shard, push)) {
        ctx.inbound->with_or_emplace(shard, push, [] { return std::make_tuple(std::make_shared<InboundQueue>()); });
    }
}

std::uint64_t sender_of(const transport::KivSession& session, const DispatchCtx& ctx) {
    auto peer = peer_by_session_id(*ctx.peers, session.session_id());
    return peer ? peer->node_id : 0;
}

void on_window_grants(const transport::EventList& events, transport::KivSession& session, DispatchCtx& ctx) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto grant = decode_window_grant(events.view(i));
        if (!grant) continue;
        // Grants on the migration stream pace the node's migration traffic to the peer.
        if (grant->stream_id == kSubprotocolMigration) {
            if (const std::uint64_t sender = sender_of(session, ctx)) ctx.migration->on_grant(sender, session, grant->consumed);
        }
        if (session.grant_blocked_by_recent_close(grant->stream_id)) continue;
        session.read_stream(grant->stream_id, [&](const transport::StreamState& s) { apply_window_grant(s, grant->consumed); });
    }
}

}  // namespace

bool MeshNode::process_local_packet(const transport::ParsedPacket& pkt,
                                    const std::shared_ptr<transport::KivSession>& session, DispatchCtx& ctx) {
    if (!pkt.payload_len_consistent() || pkt.payload.size() < transport::TAG_SIZE) return false;
    auto& cipher = session->rx_cipher();
    const std::uint64_t counter = pkt.header.packet_counter();
    // The window's lock is taken for the check and again for the commit, never across decryption.
    if (!cipher.check_rx_counter(counter)) return false;
    const std::size_t len = pkt.payload.size() - transport::TAG_SIZE;
    std::uint8_t* room = nullptr;
    try {
        room = ctx.plaintext.reserve(len);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!cipher.decrypt_into(counter, transport::associated_data(pkt.header), pkt.payload.span(), room)) return false;
    if (!cipher.update_rx_counter(counter)) return false;
    Bytes plain = ctx.plaintext.take(len);

    const std::uint16_t sub = pkt.header.subprotocol_id();
    if (sub != kSubprotocolMigration && sub != kSubprotocolMembership && sub != kSubprotocolWindowGrant &&
        sub != kSubprotocolAnnouncement) {
        on_stream_data(pkt, std::move(plain), session, ctx);
        return true;
    }
    const auto events = transport::EventFrame::read_events(plain, pkt.header.event_count());
    switch (sub) {
        case kSubprotocolMigration:
            ctx.migration->on_packet(events, sender_of(*session, ctx), session, pkt.header.payload_len());
            break;
        case kSubprotocolMembership:
            handle_membership_events(events, sender_of(*session, ctx), ctx);
            break;
        case kSubprotocolWindowGrant:
            on_window_grants(events, *session, ctx);
            break;
        default:
            handle_announcement_events(events, sender_of(*session, ctx), ctx);
            break;
    }
    return true;
}

}  // namespace kiv::mesh
