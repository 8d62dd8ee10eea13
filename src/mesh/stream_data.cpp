#include "mesh/stream_data.hpp"

#include "mesh/stream.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh {

void accept_stream_data(const transport::PacketHeader& header, Bytes plain, InboundQueue* queue,
                        const std::shared_ptr<transport::KivSession>& session, std::uint16_t shard) {
    const std::uint64_t stream_id = header.stream_id();
    const std::uint64_t seq = header.sequence();
    const auto events = static_cast<std::uint16_t>(
        transport::EventFrame::for_each(plain.span(), header.event_count(), [](std::size_t, std::uint32_t) {}));

    // The reliability verdict decides the sequence number kept, never delivery, and so never the
    // accounting either: what the host takes is what comes back to the sender, or a packet it
    // refused (a stream its sender opened anew starts its numbers again) would hold its credit.
    InboundPacket p;
    p.place = header.place();
    session->get_or_create_stream_shared(stream_id, [&](const std::shared_ptr<transport::StreamState>& s) {
        p.stream = s;
        if (s->with_reliability(seq)) s->update_rx_seq(seq);
        // A packet that names its place is granted whatever window this end has: the sender's
        // window is the sender's. One that names none (an older sender's) is granted only on a
        // stream with a window of its own.
        if (s->rx_window != 0 || p.place.window_id != 0) p.credit = header.payload_len() + kPacketOverhead;
    });
    p.stream_id = stream_id;
    p.sequence = seq;
    p.shard = shard;
    if (p.credit != 0) p.session = session;

    if (events == 0) {
        // A probe: nothing for a host, but queued in its place, so that its grant covers what its
        // sender charged before it. Without credit to return there is nothing to answer.
        if (p.credit == 0 || queue == nullptr) return;
        p.probe = true;
        queue->push(std::move(p), 0);
        return;
    }
    if (queue == nullptr) {
        p.stream->rx_dropped_events.fetch_add(events, std::memory_order_relaxed);
        return;
    }
    // The packet is queued whole; polls make its events and send its grant.
    p.frames = std::move(plain);
    queue->push(std::move(p), events);
}

}  // namespace kiv::mesh
