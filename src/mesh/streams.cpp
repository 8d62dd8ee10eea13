// Streams to direct peers: open, credit-checked sends, the retrying send, the raw send of a
// batch, counters and close. The window grants that return credit to a peer's sender are in
// window_grant.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "mesh/node.hpp"
#include "mesh/packet_fill.hpp"
#include "runtime/time.hpp"
#include "transport/router.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"
#include "util/spin_hint.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 5ms;
constexpr auto kMaxBackoff = 200ms;
// How long a host's sender looks for returned credit before it sleeps: a grant for packets in
// flight comes back within a round trip on a fast link, and waking a sleeping host thread costs
// about as much as that round trip again.
constexpr auto kGrantLookout = 300us;

std::string event_too_large(std::size_t n) {
    return fmt::format("event too large: {} bytes (limit {})", n, kMaxStreamEvent);
}

struct PeerLink {
    SocketAddr addr;
    std::shared_ptr<transport::KivSession> session;
};

std::optional<PeerLink> link_of(const PeerMap& peers, std::uint64_t node) {
    std::optional<PeerLink> out;
    peers.read(node, [&](const PeerEntry& e) {
        if (e.session) out = PeerLink{e.addr, e.session};
    });
    return out;
}

// How long a full window can last before a retry should look again: until a probe is due (at
// least 1 ms, so a retry does not spin), else indefinitely.
std::chrono::nanoseconds until_probe(const transport::StreamState& stream) {
    const auto due = stream.send.probe_due_in_ns(clock::mono_ns());
    if (!due) return std::chrono::nanoseconds::max();
    return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(*due), 1ms);
}

// True once credit came back after `seen` within `bound`. Only for a host's thread: a runtime
// worker that looked would hold back the very receive that brings the grant.
bool credit_back_soon(const transport::StreamState& stream, std::uint64_t seen, std::chrono::nanoseconds bound) {
    const std::uint64_t end = clock::mono_ns() + static_cast<std::uint64_t>(bound.count());
    do {
        for (int i = 0; i < 64; ++i) {
            if (stream.send.returned.count() != seen) return true;
            spin_hint();
        }
    } while (clock::mono_ns() < end);
    return false;
}

}  // namespace

std::string StreamError::display() const {
    switch (kind_) {
        case Kind::Backpressure: return "stream backpressure";
        case Kind::NotConnected: return "stream not connected";
        case Kind::Transport: break;
    }
    return message_;
}

AdapterResult<StreamHandle> MeshNode::open_stream(std::uint64_t peer_node_id, std::uint64_t stream_id,
                                                  StreamConfig stream_config) {
    const auto max_streams = static_cast<std::size_t>(config.max_streams_per_session);
    std::optional<std::uint64_t> epoch;
    // The peer's entry stays read-locked for the whole open.
    peers->read(peer_node_id, [&](const PeerEntry& e) {
        if (!e.session) return;
        transport::KivSession& session = *e.session;
        epoch = session.open_stream_full(stream_id, stream_config.reliable, stream_config.fairness_weight,
                                         stream_config.window_bytes);
        router->scheduler()->register_stream(stream_id, std::max<std::uint64_t>(stream_config.fairness_weight, 1));
        // The least recently active streams make room; nothing idle-based happens here.
        if (session.stream_count() > max_streams) session.trim_streams_to(max_streams, clock::mono_ns());
    });
    if (!epoch) {
        return std::unexpected(
            AdapterError::connection(fmt::format("open_stream: no session for peer {:#x}", peer_node_id)));
    }
    return StreamHandle{peer_node_id, stream_id, *epoch, stream_config};
}

rt::Task<StreamResult<>> MeshNode::send_on_stream(StreamHandle handle, std::vector<Bytes> events) {
    co_return co_await send_events(handle, events);
}

rt::Task<StreamResult<>> MeshNode::send_events(const StreamHandle& handle, std::span<const Bytes> events) {
    // Refused whole, before any credit or sequence number is taken: a receiver drops a packet
    // above 8112 bytes, so its credit would never come back and the stream would wedge.
    if (const Bytes* big = PacketFill::first_oversize(events, [](const Bytes& b) -> const Bytes& { return b; })) {
        co_return std::unexpected(StreamError::transport(event_too_large(big->size())));
    }
    const auto link = link_of(*peers, handle.peer_node_id);
    if (!link) co_return std::unexpected(StreamError::not_connected());
    if (partitioned->contains(link->addr)) co_return StreamResult<>{};
    const auto& session = link->session;
    bool live = false;
    session->read_stream(handle.stream_id, [&](const transport::StreamState& s) { live = s.epoch == handle.epoch; });
    if (!live) co_return std::unexpected(StreamError::not_connected());

    const std::uint8_t flags = handle.config.reliable ? transport::FLAG_RELIABLE : 0;
    auto builder = session->pool().get();
    PacketFill fill;
    // One pass past the end sends the last packet.
    for (std::size_t i = 0; i <= events.size(); ++i) {
        const bool end = i == events.size();
        if (end ? !fill.empty() : fill.full_for(events[i])) {
            const auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                fill.framed() + kPacketOverhead, std::numeric_limits<std::uint32_t>::max()));
            auto slot = transport::KivSession::try_acquire_tx_credit_inner(session, handle.stream_id, true,
                                                                           handle.epoch, bytes);
            if (slot.kind == transport::TxCreditOutcome::Kind::Probe) {
                // The window is full and nothing has come back for a while: a packet without
                // events asks the receiver what became of the bytes in flight.
                const Bytes probe = builder.build(handle.stream_id, slot.sequence, {}, flags, slot.place);
                if (co_await socket->send_to(probe.span(), link->addr)) slot.guard->disarm();
                co_return std::unexpected(StreamError::backpressure());
            }
            if (slot.kind == transport::TxCreditOutcome::Kind::Backpressure) {
                co_return std::unexpected(StreamError::backpressure());
            }
            if (!slot.granted()) co_return std::unexpected(StreamError::not_connected());
            const Bytes packet = builder.build(handle.stream_id, slot.sequence, fill.events(), flags, slot.place);
            auto sent = co_await socket->send_to(packet.span(), link->addr);
            // Returning with the slot still armed refunds its credit.
            if (!sent) {
                co_return std::unexpected(StreamError::transport(fmt::format("send failed: {}", sent.error().display())));
            }
            slot.guard->disarm();
            fill.clear();
        }
        if (!end) fill.add(events[i]);
    }
    builder.give_back();
    session->touch();
    co_return StreamResult<>{};
}

rt::Task<StreamResult<>> MeshNode::send_with_retry(StreamHandle handle, std::vector<Bytes> events,
                                                   std::uint64_t max_retries) {
    const std::uint64_t attempts = max_retries == std::numeric_limits<std::uint64_t>::max() ? max_retries : max_retries + 1;
    std::chrono::nanoseconds backoff = kFirstBackoff;
    for (std::uint64_t attempt = 1;; ++attempt) {
        // Credit that comes back from this moment on ends the back-off below early: a grant
        // usually arrives long before the back-off's step has passed.
        std::shared_ptr<transport::StreamState> stream;
        if (const auto link = link_of(*peers, handle.peer_node_id)) {
            stream = link->session->streams().get(handle.stream_id).value_or(nullptr);
        }
        const std::uint64_t seen = stream ? stream->send.returned.count() : 0;
        auto r = co_await send_events(handle, events);
        if (r || r.error().kind() != StreamError::Kind::Backpressure) co_return r;
        if (stream) {
            const auto step = std::min(backoff, until_probe(*stream));
            const auto lookout = std::min<std::chrono::nanoseconds>(step, kGrantLookout);
            if (rt::in_runtime_thread() || !credit_back_soon(*stream, seen, lookout)) {
                (void)co_await stream->send.returned.wait_past_for(seen, step);
            }
        } else {
            co_await rt::sleep(backoff);
        }
        backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
        if (attempt >= attempts) co_return r;
    }
}

rt::Task<AdapterResult<>> MeshNode::send_to_peer(SocketAddr peer_addr, Batch batch) {
    if (const Bytes* big =
            PacketFill::first_oversize(batch.events, [](const InternalEvent& e) -> const Bytes& { return e.raw; })) {
        co_return std::unexpected(AdapterError::connection(event_too_large(big->size())));
    }
    if (partitioned->contains(peer_addr)) co_return AdapterResult<>{};
    const auto id = addr_to_peer->get(peer_addr);
    const auto link = id ? link_of(*peers, *id) : std::nullopt;
    if (!link) co_return std::unexpected(AdapterError::connection("unknown peer"));
    const auto& session = link->session;
    const std::uint64_t stream_id = batch.shard_id;
    const std::uint8_t flags = session->get_or_create_stream(stream_id, [](transport::StreamState& s) {
        return s.with_mode([](transport::ReliabilityMode& m) { return m.needs_ack(); }) ? transport::FLAG_RELIABLE
                                                                                       : std::uint8_t{0};
    });

    auto builder = session->pool().get();
    PacketFill fill;
    const auto& events = batch.events;
    for (std::size_t i = 0; i <= events.size(); ++i) {
        const bool end = i == events.size();
        if (end ? !fill.empty() : fill.full_for(events[i].raw)) {
            const std::uint64_t seq = session->get_or_create_stream(stream_id, [](transport::StreamState& s) {
                s.last_activity_ns.store(clock::unix_ns(), std::memory_order_relaxed);
                return s.tx_seq.fetch_add(1, std::memory_order_relaxed);
            });
            const Bytes packet = builder.build(stream_id, seq, fill.events(), flags);
            auto sent = co_await socket->send_to(packet.span(), peer_addr);
            if (!sent) {
                co_return std::unexpected(
                    AdapterError::connection(fmt::format("send failed: {}", sent.error().display())));
            }
            fill.clear();
        }
        if (!end) fill.add(events[i].raw);
    }
    builder.give_back();
    session->touch();
    co_return AdapterResult<>{};
}

std::optional<StreamStats> MeshNode::stream_stats(std::uint64_t peer_node_id, std::uint64_t stream_id) const {
    std::optional<StreamStats> out;
    peers->read(peer_node_id, [&](const PeerEntry& e) {
        if (!e.session) return;
        e.session->read_stream(stream_id, [&](const transport::StreamState& s) {
            constexpr auto r = std::memory_order_relaxed;
            StreamStats st;
            st.tx_seq = s.tx_seq.load(r);
            st.rx_seq = s.rx_seq.load(r);
            st.inbound_pending = s.inbound_pending();
            st.inbound_dropped = s.rx_dropped_events.load(r);
            st.last_activity_ns = s.last_activity_ns.load(r);
            st.active = s.active.load(r);
            st.backpressure_events = s.backpressure_events.load(r);
            st.tx_credit_remaining = s.send.credit();
            st.tx_window = s.tx_window;
            st.credit_grants_received = s.credit_grants_received.load(r);
            st.credit_grants_sent = s.credit_grants_sent.load(r);
            out = st;
        });
    });
    return out;
}

void MeshNode::close_stream(std::uint64_t peer_node_id, std::uint64_t stream_id) {
    if (auto link = link_of(*peers, peer_node_id)) (void)link->session->close_stream(stream_id);
}

}  // namespace kiv::mesh
