// Handshakes that reach this node inside routed packets: answered as the responder, the peer
// registered behind the relay it came through, and the reply sent back inside a routing header.
#include "mesh/routed_handshake.hpp"

#include <algorithm>

#include "mesh/addresses.hpp"
#include "mesh/node.hpp"
#include "mesh/prologue.hpp"
#include "mesh/routing_header.hpp"
#include "transport/builder.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {

// The key comparison comes first, so a peer repeating its own static key is kept even when the
// clock is unusable. With a timeout of 30 s, a session last active 60 s ago gives way to a new
// key, while one last active exactly 30 s ago does not.
RotationOutcome routed_rotation_outcome(const PeerEntry& existing, const StaticKey& new_static_key,
                                        std::chrono::nanoseconds session_timeout, std::uint64_t now_unix_ns) {
    if (existing.static_key == new_static_key) return RotationOutcome::Keep;
    // An entry without a session counts as last active at 0, so its idle time is the whole of
    // `now_unix_ns`.
    const std::uint64_t last = existing.session ? existing.session->last_activity_ns() : 0;
    if (now_unix_ns == 0) return RotationOutcome::Reject;
    // The subtraction is unsigned: activity stamped later than `now_unix_ns` must count as no
    // idleness, or it would wrap to a huge value and let the key be replaced.
    const std::uint64_t idle = now_unix_ns > last ? now_unix_ns - last : 0;
    return idle > saturating_nanos(session_timeout) ? RotationOutcome::Replace : RotationOutcome::Reject;
}

RotationOutcome routed_rotation_outcome(const PeerEntry& existing, const StaticKey& new_static_key,
                                        std::chrono::nanoseconds session_timeout) {
    return routed_rotation_outcome(existing, new_static_key, session_timeout, clock::unix_ns());
}

PeerRegistrationGuard::PeerRegistrationGuard(SocketAddr addr, std::shared_ptr<PeerMap> peers,
                                             std::shared_ptr<PeerAddrs> peer_addrs,
                                             std::shared_ptr<transport::RoutingTable> routes,
                                             std::uint64_t node_id) noexcept
    : addr_(addr), peers_(std::move(peers)), peer_addrs_(std::move(peer_addrs)), routes_(std::move(routes)),
      node_id_(node_id) {}

// Only one of the two guards may roll back, so the source is disarmed as its pointers are taken.
PeerRegistrationGuard::PeerRegistrationGuard(PeerRegistrationGuard&& other) noexcept
    : addr_(other.addr_), peers_(std::move(other.peers_)), peer_addrs_(std::move(other.peer_addrs_)),
      routes_(std::move(other.routes_)), node_id_(other.node_id_), armed_(std::exchange(other.armed_, false)) {}

PeerRegistrationGuard::~PeerRegistrationGuard() {
    if (!armed_ || !peers_) return;
    // Each table is checked separately, since another registration may have changed one of them
    // since. The record in RoutedPeers stays behind; its eviction, scan and sweep drop it once the
    // peer entry is gone.
    peers_->erase_key_if(node_id_, [&](const PeerEntry& e) { return same_endpoint_exact(e.addr, addr_); });
    peer_addrs_->erase_key_if(node_id_, [&](const SocketAddr& a) { return same_endpoint_exact(a, addr_); });
    routes_->remove_if_next_hop(node_id_, addr_);
}

namespace {

constexpr std::size_t kInitiatorIdSize = 8;

// Everything is taken by value because the coroutine outlives the handler that spawns it. The
// guard lives in the coroutine's frame, so destroying the frame before a successful send also
// undoes the registration.
rt::Task<void> send_reply(std::shared_ptr<transport::KivSocket> socket, Bytes datagram, SocketAddr next_hop,
                          std::unique_ptr<PeerRegistrationGuard> guard) {
    // A failed send leaves the guard armed: the registration is undone, no retry.
    auto sent = co_await socket->send_to(datagram.span(), next_hop);
    if (sent) guard->disarm();
}

}  // namespace

// Works in three stages: prove the handshake, reserve a place for a newcomer, then register and
// send the reply. Until the registration loop, a return leaves this peer's entries untouched.
// After it, the guard is what takes them back.
void MeshNode::handle_routed_handshake(const transport::ParsedPacket& inner, std::uint32_t source,
                                       const SocketAddr& from, DispatchCtx& ctx) {
    // Both ends must mix in the same prologue, so a handshake whose routing header names another
    // source fails to authenticate in `read_message`.
    const Prologue prologue = handshake_prologue(source, ctx.node_id);
    auto hs = transport::NoiseHandshake::responder_with_prologue(ctx.static_keypair, ctx.psk.span(), prologue);
    if (!hs) return;
    auto payload = hs->read_message(inner.payload.span());
    if (!payload || payload->size() < kInitiatorIdSize) return;
    const std::uint64_t initiator = transport::get_u64(payload->data());
    // The routing header carries only 32 bits of the sender's id, so the full id from the
    // authenticated payload must agree in its low half: 0x500000007 passes with source 7 and fails
    // with source 8.
    if (static_cast<std::uint32_t>(initiator) != source) return;
    RoutedPeers::Slot slot;  // a newcomer's place under the cap, given back if this goes no further
    if (!ctx.peers->contains(initiator)) {
        const RoutedPeers::Tables tables{*ctx.peers, *ctx.peer_addrs, *ctx.addr_to_peer, *ctx.routes};
        // May evict a routed peer idle beyond the session timeout. It runs only after the
        // handshake message was read successfully, so a message that fails there cannot push
        // anyone out.
        slot = ctx.routed_peers->make_room(tables, saturating_nanos(ctx.session_timeout), clock::unix_ns());
        if (!slot) {
            ctx.refusals->routed_peers_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // The reply has to be written before the keys are taken: it completes the handshake, and
    // `into_session_keys` consumes the state.
    auto msg2 = hs->write_message();
    if (!msg2) return;
    auto keys = std::move(*hs).into_session_keys();
    if (!keys) return;

    transport::PacketBuilder builder{transport::Key()};  // handshakes travel in the clear
    const Bytes packet = builder.build_handshake(*msg2);
    auto datagram = rt_hdr::wrap(static_cast<std::uint32_t>(ctx.node_id), initiator, packet.span());

    // Before the registration below adds a route to the initiator through `from`.
    const SocketAddr next_hop = ctx.routes->lookup(initiator).value_or(from);

    // Under the lock of the initiator's slot: insert, or replace only under the rotation rule.
    const StaticKey remote_static = keys->remote_static;
    // `keys` is moved from here, which is why the remote static key was copied out first.
    auto session = transport::KivSession::create(std::move(*keys), from, ctx.packet_pool_size, ctx.default_reliable,
                                                 ctx.stream_epochs);
    bool registered = false;
    // Another registration can slip in between the failed update and the insert. The insert then
    // fails, and the next round judges that entry by the rotation rule instead of overwriting it.
    for (;;) {
        const bool known = ctx.peers->update(initiator, [&](PeerEntry& e) {
            if (routed_rotation_outcome(e, remote_static, ctx.session_timeout) != RotationOutcome::Replace) return;
            e.addr = from;
            e.session = session;
            e.static_key = remote_static;
            registered = true;
        });
        if (known) break;
        if (ctx.peers->try_insert(initiator, PeerEntry{from, session, initiator, remote_static})) {
            registered = true;
            break;
        }
    }
    // Keep and Reject both end here without a reply, and a slot still held is given back.
    if (!registered) return;
    ctx.peer_addrs->insert(initiator, from);
    ctx.routes->add_route(initiator, from);
    // The slot is empty when the peer was already known at the check above; `add` then counts a
    // new record itself.
    ctx.routed_peers->add(initiator, from, std::move(slot));

    auto runtime = rt::Runtime::current();
    // Built before the runtime check, so that returning without a runtime destroys an armed guard.
    auto guard = std::make_unique<PeerRegistrationGuard>(from, ctx.peers, ctx.peer_addrs, ctx.routes, initiator);
    if (!runtime) return;  // the guard rolls the registration back
    runtime->spawn(send_reply(ctx.socket, Bytes::from_vector(std::move(datagram)), next_hop, std::move(guard)));
}

}  // namespace kiv::mesh
