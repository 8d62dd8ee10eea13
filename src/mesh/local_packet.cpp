// Packets addressed to this node once their session is known: replay check, decryption, commit,
// and the events by subprotocol (stream data, window grants, migration, membership,
// announcements).

#include <new>

#include "mesh/node.hpp"
#include "mesh/peer_lookup.hpp"
#include "mesh/stream_data.hpp"
#include "mesh/window_grant.hpp"
#include "runtime/runtime.hpp"
#include "transport/cipher.hpp"
#include "transport/session.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

std::uint16_t shard_of(std::uint64_t stream_id, const DispatchCtx& ctx) {
    return static_cast<std::uint16_t>(ctx.num_shards == 0 ? 0 : stream_id % ctx.num_shards);
}

// The shard's queue, made on its first packet. Queues are never removed from the map, and the
// receive task holds the map, so the reference stays good; no count of the queue's owners is
// touched per packet.
InboundQueue& inbound_queue(std::uint16_t shard, DispatchCtx& ctx) {
    InboundQueue* q = nullptr;
    const auto found = [&](const std::shared_ptr<InboundQueue>& p) { q = p.get(); };
    // Nearly always there: under the map's read lock, which a host polling meanwhile shares.
    if (!ctx.inbound->read(shard, found)) {
        ctx.inbound->with_or_emplace(shard, found, [&] {
            return std::make_tuple(std::make_shared<InboundQueue>(ctx.inbound->budget, ctx.grants));
        });
    }
    return *q;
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
        if (grant->stream_id == kMigrationStreamId) {
            if (const std::uint64_t sender = sender_of(session, ctx)) ctx.migration->on_grant(sender, session, *grant);
        }
        apply_window_grant(session, *grant, clock::mono_ns());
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
    const std::uint16_t sub = pkt.header.subprotocol_id();
    const bool stream_data = is_stream_data(sub);
    // Stream data is decrypted straight into its queue's memory; what that queue cannot hold (and
    // control messages) goes to the receive loop's own room.
    InboundQueue* queue = nullptr;
    std::uint8_t* room = nullptr;
    try {
        if (stream_data) {
            queue = &inbound_queue(shard_of(pkt.header.stream_id(), ctx), ctx);
            room = queue->reserve(len);
            if (room == nullptr) queue = nullptr;
        }
        if (room == nullptr) room = ctx.plaintext.reserve(len);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!cipher.decrypt_into(counter, transport::associated_data(pkt.header), pkt.payload.span(), room)) return false;
    if (!cipher.update_rx_counter(counter)) return false;
    Bytes plain = queue != nullptr ? queue->take_reserved(len) : ctx.plaintext.take(len);

    if (stream_data) {
        accept_stream_data(pkt.header, std::move(plain), queue, session, shard_of(pkt.header.stream_id(), ctx));
        return true;
    }
    const auto events = transport::EventFrame::read_events(plain, pkt.header.event_count());
    switch (sub) {
        case kSubprotocolMigration:
            ctx.migration->on_packet(events, sender_of(*session, ctx), session, pkt.header.payload_len(),
                                     pkt.header.place());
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
