// Direct handshakes: one Noise exchange in two datagrams over the node socket, then registration.

// GCC 12 misreads Asio's coroutine-frame allocator (its operator new/delete pair) once frames
// are inlined into each other, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "mesh/addresses.hpp"
#include "mesh/node.hpp"
#include "mesh/peer_lookup.hpp"
#include "mesh/prologue.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "transport/builder.hpp"
#include "transport/cipher.hpp"
#include "transport/failure_detector.hpp"
#include "transport/packet.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kAcceptAfterStart =
    "Mesh::accept called after start() — the dispatch loop is already consuming inbound packets and would race "
    "the responder handshake. Call accept() for every peer BEFORE invoking start().";

AdapterError fatal(std::string_view what, const transport::CryptoError& e) {
    return AdapterError::fatal(fmt::format("{}: {}", what, e.display()));
}
AdapterError conn(std::string_view what, const transport::CryptoError& e) {
    return AdapterError::connection(fmt::format("{}: {}", what, e.display()));
}
AdapterError conn(std::string_view what, const OsError& e) {
    return AdapterError::connection(fmt::format("{}: {}", what, e.display()));
}

Bytes handshake_packet(std::span<const std::uint8_t> message) {
    transport::PacketBuilder builder{transport::Key()};  // handshakes go out in the clear
    return builder.build_handshake(message);
}

// Up to `retries` attempts (0 and 1 give one), sleeping attempt x 100 ms between them; every
// error is retried and the last one returned.
template <class T, class Attempt>
rt::Task<AdapterResult<T>> with_retries(std::uint64_t retries, Attempt attempt) {
    for (std::uint64_t n = 1;; ++n) {
        auto r = co_await attempt();
        if (r || n >= retries) co_return r;
        co_await rt::sleep(saturating_mul(100ms, n));
    }
}

// Datagrams until one that parses as a handshake packet and passes `accept_source`. Every other
// packet is handed to `skipped` (which keeps those of established sessions for the receive loop);
// anything that does not parse is dropped. Time-out at `deadline`.
template <class SourceFilter, class Skipped>
rt::Task<AdapterResult<transport::ParsedPacket>> read_handshake_packet(const transport::KivSocket& socket,
                                                                     Clock::time_point deadline,
                                                                     SourceFilter accept_source, Skipped skipped) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) co_return std::unexpected(AdapterError::connection("handshake timeout"));
        auto got = co_await rt::timeout(deadline - now, socket.recv_from());
        if (!got) co_return std::unexpected(AdapterError::connection("handshake timeout"));
        if (!*got) co_return std::unexpected(conn("recv failed", got->error()));
        const transport::Datagram& d = **got;
        auto pkt = transport::ParsedPacket::parse(d.bytes, d.from);
        if (!pkt) continue;
        if (pkt->header.is_handshake() && accept_source(d.from)) co_return std::move(*pkt);
        skipped(d.bytes, *pkt);
    }
}

// Ends an accept on every exit, cancellation included.
struct AcceptInProgress {
    MeshNode& node;
    ~AcceptInProgress() { node.end_accept(); }
};

}  // namespace

bool MeshNode::begin_accept() noexcept {
    pending_accepts.fetch_add(1, std::memory_order_seq_cst);
    if (!started.load(std::memory_order_seq_cst)) return true;
    end_accept();
    return false;
}

struct MeshNode::HandshakeResult {
    transport::SessionKeys keys;
    SocketAddr from;
    // Set when the receive loop handed the answer over: it reads on once this goes.
    FiresOnExit settled;
};

rt::Task<AdapterResult<std::uint64_t>> MeshNode::connect(SocketAddr peer_addr, StaticKey peer_static_pubkey,
                                                         std::uint64_t peer_node_id) {
    auto done = co_await handshake_initiator(peer_addr, peer_static_pubkey, peer_node_id);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_await register_peer(std::move(done->keys), peer_addr, peer_node_id);
    done->settled.fire();  // the session is in the tables: the receive loop may read on
    co_return peer_node_id;
}

rt::Task<AdapterResult<SocketAddr>> MeshNode::accept(std::uint64_t peer_node_id) {
    if (!begin_accept()) co_return std::unexpected(AdapterError::fatal(std::string(kAcceptAfterStart)));
    AcceptInProgress in_progress{*this};
    auto r = co_await handshake_responder(peer_node_id);
    if (!r) co_return std::unexpected(std::move(r.error()));
    const SocketAddr from = r->from;
    co_await register_peer(std::move(r->keys), from, peer_node_id);
    co_return from;
}

rt::Task<AdapterResult<MeshNode::HandshakeResult>> MeshNode::handshake_initiator(const SocketAddr& peer_addr,
                                                                               const StaticKey& peer_static_pubkey,
                                                                               std::uint64_t peer_node_id) {
    co_return co_await with_retries<HandshakeResult>(config.handshake_retries, [&] {
        return try_handshake_initiator(peer_addr, peer_static_pubkey, peer_node_id);
    });
}

rt::Task<AdapterResult<MeshNode::HandshakeResult>> MeshNode::handshake_responder(std::uint64_t peer_node_id) {
    co_return co_await with_retries<HandshakeResult>(config.handshake_retries,
                                                     [&] { return try_handshake_responder(peer_node_id); });
}

rt::Task<AdapterResult<MeshNode::HandshakeResult>> MeshNode::try_handshake_initiator(const SocketAddr& peer_addr,
                                                                                   const StaticKey& peer_static_pubkey,
                                                                                   std::uint64_t peer_node_id) {
    const Prologue prologue = handshake_prologue(node_id, peer_node_id);
    auto hs = transport::NoiseHandshake::initiator_with_prologue(config.psk.span(), peer_static_pubkey, prologue);
    if (!hs) co_return std::unexpected(fatal("handshake init failed", hs.error()));
    auto msg1 = hs->write_message();
    if (!msg1) co_return std::unexpected(conn("write_message failed", msg1.error()));
    const Bytes packet = handshake_packet(*msg1);

    // The answer's slot, in place before the packet leaves so the answer cannot overtake it: a
    // started node's receive loop hands it over there, then waits for `settled`, which goes with
    // this attempt unless the attempt hands it on to the registration.
    auto slot = rt::make_oneshot<Bytes>();
    auto latch = std::make_shared<rt::LatchedNotify>();
    FiresOnExit settled(latch);
    pending_handshakes->insert(peer_addr, HandshakeSlot{std::move(slot.sender), std::move(latch)});
    // Taken out again on every exit without an answer through it, a cancelled wait included; an
    // answer handed over has been taken out by the receive loop.
    struct Unanswered {
        PendingHandshakes& slots;
        const SocketAddr& addr;
        bool answered = false;
        ~Unanswered() {
            if (!answered) slots.erase(addr);
        }
    } unanswered{*pending_handshakes, peer_addr};
    // Before start nobody reads the socket: this attempt does, until a start takes it over (see
    // SocketHandover). Counted first, then the start looked at: a start that comes later waits.
    struct Reading {
        SocketHandover& h;
        bool on = true;
        void stop() {
            if (!std::exchange(on, false)) return;
            if (h.readers.fetch_sub(1, std::memory_order_seq_cst) == 1) h.none_left.notify_one();
        }
        ~Reading() { stop(); }
    } reading{*handover};
    handover->readers.fetch_add(1, std::memory_order_seq_cst);
    if (handover->started.is_fired()) reading.stop();

    auto sent = co_await socket->send_to(packet.span(), peer_addr);
    if (!sent) co_return std::unexpected(conn("send failed", sent.error()));
    const auto deadline = deadline_after(config.handshake_timeout);
    Bytes reply;
    bool have_reply = false;
    if (reading.on) {
        auto pkt = co_await rt::until(
            handover->started.wait(),
            read_handshake_packet(
                *socket, deadline, [&](const SocketAddr& from) { return same_endpoint_exact(from, peer_addr); },
                [this](const Bytes& d, const transport::ParsedPacket& p) { keep_for_start(d, p); }));
        reading.stop();
        if (pkt) {
            if (!*pkt) co_return std::unexpected(std::move(pkt->error()));
            reply = std::move((*pkt)->payload);
            have_reply = true;
        }
    }
    if (!have_reply) {
        const auto now = Clock::now();
        if (now >= deadline) co_return std::unexpected(AdapterError::connection("handshake timeout"));
        auto answer = co_await rt::timeout(deadline - now, slot.receiver.recv());
        if (!answer) co_return std::unexpected(AdapterError::connection("handshake timeout"));
        if (!*answer) co_return std::unexpected(AdapterError::connection("handshake channel dropped"));
        unanswered.answered = true;
        reply = std::move(**answer);
    }

    auto read = hs->read_message(reply.span());
    if (!read) co_return std::unexpected(conn("read_message failed", read.error()));
    auto keys = std::move(*hs).into_session_keys();
    if (!keys) co_return std::unexpected(fatal("key extraction failed", keys.error()));
    co_return HandshakeResult{std::move(*keys), peer_addr, std::move(settled)};
}

rt::Task<AdapterResult<MeshNode::HandshakeResult>> MeshNode::try_handshake_responder(std::uint64_t peer_node_id) {
    const auto deadline = deadline_after(config.handshake_timeout);
    const Prologue prologue = handshake_prologue(peer_node_id, node_id);
    // A first message that does not read (wrong key or prologue, garbage) is anyone's to send: it
    // costs no attempt and leaves nothing behind, and the wait goes on for a valid one.
    for (;;) {
        auto pkt = co_await read_handshake_packet(
            *socket, deadline, [](const SocketAddr&) { return true; },
            [this](const Bytes& d, const transport::ParsedPacket& p) { keep_for_start(d, p); });
        if (!pkt) co_return std::unexpected(std::move(pkt.error()));

        auto hs = transport::NoiseHandshake::responder_with_prologue(static_keypair, config.psk.span(), prologue);
        if (!hs) co_return std::unexpected(fatal("handshake init failed", hs.error()));
        if (!hs->read_message(pkt->payload.span())) continue;
        auto msg2 = hs->write_message();
        if (!msg2) co_return std::unexpected(conn("write_message failed", msg2.error()));
        const Bytes packet = handshake_packet(*msg2);
        auto sent = co_await socket->send_to(packet.span(), pkt->source);
        if (!sent) co_return std::unexpected(conn("send failed", sent.error()));
        auto keys = std::move(*hs).into_session_keys();
        if (!keys) co_return std::unexpected(fatal("key extraction failed", keys.error()));
        co_return HandshakeResult{std::move(*keys), pkt->source};
    }
}

void MeshNode::keep_for_start(const Bytes& datagram, const transport::ParsedPacket& packet) {
    // Handshakes are not a session's: a peer's retried message 1 or a stray answer has no taker.
    if (packet.header.is_handshake()) return;
    // The receive loop's lookup. The id travels in the clear, so a stranger can fill the bounds
    // with forgeries, but no more.
    const auto peer = peer_at(*addr_to_peer, *peers, packet.source, packet.header.session_id());
    if (!peer || held->hold(datagram.span(), packet.source)) return;
    // No room left: the events of a genuine packet of stream data are counted as dropped on their
    // stream, where a host looks for what did not arrive. A forgery counts nothing.
    if (!is_stream_data(packet.header.subprotocol_id()) || !packet.payload_len_consistent() ||
        packet.payload.size() < transport::TAG_SIZE) {
        return;
    }
    auto& cipher = peer->session->rx_cipher();
    const std::uint64_t counter = packet.header.packet_counter();
    if (!cipher.check_rx_counter(counter)) return;
    std::vector<std::uint8_t> plain(packet.payload.size() - transport::TAG_SIZE);
    if (!cipher.decrypt_into(counter, transport::associated_data(packet.header), packet.payload.span(), plain.data())) return;
    const std::size_t events =
        transport::EventFrame::for_each(plain, packet.header.event_count(), [](std::size_t, std::uint32_t) {});
    if (events == 0) return;
    peer->session->get_or_create_stream(packet.header.stream_id(), [&](transport::StreamState& s) {
        s.rx_dropped_events.fetch_add(events, std::memory_order_relaxed);
    });
}

rt::Task<void> MeshNode::register_peer(transport::SessionKeys keys, const SocketAddr& addr,
                                       std::uint64_t peer_node_id) {
    const StaticKey remote_static = keys.remote_static;
    auto session = transport::KivSession::create(std::move(keys), addr, config.packet_pool_size,
                                                 config.default_reliable, stream_epochs);
    router->table()->add_route(peer_node_id, addr);
    // Each table on its own, no lock across them; a previous entry for the id is overwritten.
    peers->insert(peer_node_id, PeerEntry{addr, std::move(session), peer_node_id, remote_static});
    addr_to_peer->insert(addr, peer_node_id);
    peer_addrs->insert(peer_node_id, addr);

    // Seed the proximity graph with the new neighbour; the forward copy is never sent.
    capability::Pingwave seed;
    seed.origin = capability::proximity_id(peer_node_id);
    seed.sequence = 0;
    seed.ttl = 1;
    seed.hop_count = 0;
    seed.sent_at_us = clock::unix_us();
    (void)proximity->on_pingwave_from(seed, seed.origin, to_capability_address(addr));

    failure_detector->heartbeat(peer_node_id, addr);
    co_await push_local_announcement(addr);
}

}  // namespace kiv::mesh
