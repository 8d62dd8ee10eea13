// The receive loop and the sorting of every datagram that reaches the node socket: pingwaves,
// direct packets, routed packets (delivered here or forwarded one hop), and nothing else.

// GCC 12 misreads Asio's coroutine-frame allocator once frames are inlined into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <vector>

#include "mesh/addresses.hpp"
#include "mesh/learned_route.hpp"
#include "mesh/node.hpp"
#include "mesh/peer_lookup.hpp"
#include "mesh/routing_header.hpp"
#include "runtime/keep_going.hpp"
#include "runtime/select.hpp"
#include "transport/failure_detector.hpp"
#include "transport/receive_batch.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using transport::get_u16;
using transport::get_u32;
using transport::get_u64;

inline constexpr std::size_t kMinRouted = rt_hdr::SIZE + transport::HEADER_SIZE;
inline constexpr std::uint8_t kMaxPingwaveHops = 15;
// The most hops a relay grants a routed packet: the ttl this node itself gives the packets it
// originates. Larger values are lowered to it.
inline constexpr std::uint8_t kMaxRelayTtl = rt_hdr::ORIGIN_TTL;

void spawn_send(std::shared_ptr<transport::KivSocket> socket, Bytes datagram, SocketAddr to) {
    auto runtime = rt::Runtime::current();
    if (!runtime) return;
    runtime->spawn([](std::shared_ptr<transport::KivSocket> s, Bytes d, SocketAddr a) -> rt::Task<void> {
        (void)co_await s->send_to(d.span(), a);  // forwards are best effort
    }(std::move(socket), std::move(datagram), to));
}

// Passes a pingwave on to every peer but the one it came from, the next hop toward its origin
// and partitioned ones.
rt::Task<void> forward_pingwave(Bytes wave, SocketAddr source, std::uint64_t origin,
                                std::shared_ptr<transport::RoutingTable> routes, std::shared_ptr<PeerMap> peers,
                                std::shared_ptr<AddrSet> partitioned, std::shared_ptr<transport::KivSocket> socket) {
    const auto toward_origin = routes->lookup(origin);
    std::vector<SocketAddr> targets;
    peers->for_each([&](std::uint64_t, const PeerEntry& e) {
        if (e.addr == source || (toward_origin && e.addr == *toward_origin) || partitioned->contains(e.addr)) return;
        targets.push_back(e.addr);
    });
    for (const auto& to : targets) (void)co_await socket->send_to(wave.span(), to);
}

void on_pingwave(const Bytes& datagram, const SocketAddr& source, DispatchCtx& ctx) {
    auto wave = capability::Pingwave::from_bytes(datagram.span());
    if (!wave || wave->hop_count > kMaxPingwaveHops) return;
    const std::uint64_t origin = capability::node_id_of(wave->origin);
    if (origin == ctx.node_id) return;
    const auto sender = ctx.addr_to_peer->get(source);
    if (!sender) return;
    learn_route(ctx, origin, source, static_cast<std::uint16_t>(wave->hop_count + 2));
    std::optional<capability::ProximityId> evicted;
    auto copy = ctx.proximity->on_pingwave_from(*wave, capability::proximity_id(*sender), to_capability_address(source),
                                                &evicted);
    // The node the graph dropped to make room takes its learned route along, so forged origins
    // cannot pile up routes past the graph's cap either.
    if (evicted) ctx.routes->remove_learned(capability::node_id_of(*evicted));
    if (!copy) return;
    auto runtime = rt::Runtime::current();
    if (!runtime) return;
    const auto bytes = copy->to_bytes();
    runtime->spawn(forward_pingwave(Bytes::copy_from(bytes), source, origin, ctx.routes, ctx.peers, ctx.partitioned,
                                    ctx.socket));
}

// What the receive loop waits for before it reads on: the connect that took a handshake answer
// entering the session (empty: nothing to wait for).
using Hold = std::shared_ptr<rt::LatchedNotify>;

Hold on_direct(const Bytes& datagram, const SocketAddr& source, DispatchCtx& ctx) {
    auto pkt = transport::ParsedPacket::parse(datagram, source);
    if (!pkt) return {};
    if (pkt->header.is_handshake()) {
        // Only an initiator waiting on this very address takes it. The peer may send on the new
        // session right behind this answer: the loop reads on once the session is entered.
        if (auto slot = ctx.pending_handshakes->erase(source); slot && slot->answer.send(pkt->payload))
            return std::move(slot->settled);
        return {};
    }
    const auto peer = peer_at(*ctx.addr_to_peer, *ctx.peers, source, pkt->header.session_id());
    if (!peer) return {};
    if (pkt->header.is_heartbeat()) {
        if (peer->session->verify_and_touch_heartbeat(*pkt)) ctx.failure_detector->heartbeat(peer->node_id, source);
        return {};
    }
    // Only a packet that authenticated counts as a sign of life: the session id travels in the
    // clear, so anyone can send garbage carrying it.
    if (MeshNode::process_local_packet(*pkt, peer->session, ctx)) peer->session->touch();
    return {};
}

void on_routed(const Bytes& datagram, const SocketAddr& source, DispatchCtx& ctx) {
    const std::uint8_t* d = datagram.data();
    const std::uint64_t destination = get_u64(d + rt_hdr::DESTINATION);
    const std::uint32_t origin = get_u32(d + rt_hdr::SOURCE);
    if (destination == ctx.node_id) {
        // Addressed here: delivered whatever its ttl.
        auto inner = transport::ParsedPacket::parse(datagram.slice(rt_hdr::SIZE), source);
        if (!inner || inner->header.is_heartbeat()) return;
        if (inner->header.is_handshake()) {
            // Answering costs X25519 work before the sender is known to hold the key.
            if (!ctx.limits->allow_routed_handshake(source, ctx.addr_to_peer->contains(source),
                                                    clock::coarse_steady_now())) {
                ctx.refusals->routed_handshakes_limited.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            MeshNode::handle_routed_handshake(*inner, origin, source, ctx);
            return;
        }
        auto peer = peer_by_session_id(*ctx.peers, inner->header.session_id());
        if (peer && MeshNode::process_local_packet(*inner, peer->session, ctx)) peer->session->touch();
        return;
    }
    std::uint8_t ttl = d[rt_hdr::TTL];
    if (ttl == 0) {
        ctx.refusals->routed_ttl_expired.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (ttl > kMaxRelayTtl) {
        // Two routes pointing at each other (one spoofed pingwave is enough) would otherwise pass
        // a datagram back and forth up to 255 times.
        ttl = kMaxRelayTtl;
        ctx.refusals->routed_ttl_capped.fetch_add(1, std::memory_order_relaxed);
    }
    const auto next_hop = ctx.routes->lookup(destination);
    if (!next_hop || ctx.partitioned->contains(*next_hop)) return;
    if (*next_hop == source) {
        // Its sender routes it through us and we through it: a loop, not a path.
        ctx.refusals->routed_back_to_sender.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A relay rewrites three header bytes and never looks inside the inner packet.
    std::vector<std::uint8_t> out(d, d + datagram.size());
    out[rt_hdr::TTL] = static_cast<std::uint8_t>(ttl - 1);
    if (out[rt_hdr::HOP_COUNT] != 0xFF) ++out[rt_hdr::HOP_COUNT];
    out[rt_hdr::FLAGS] &= 0x0F;
    spawn_send(ctx.socket, Bytes::from_vector(std::move(out)), *next_hop);
}

}  // namespace

std::shared_ptr<rt::LatchedNotify> MeshNode::dispatch_packet(const Bytes& datagram, const SocketAddr& source,
                                                              DispatchCtx& ctx) {
    if (ctx.partitioned->contains(source)) return {};
    const std::size_t n = datagram.size();
    const std::uint8_t* d = datagram.data();
    // Pingwaves have no magic of their own: 72 bytes, not "KI", byte 63 at most 3.
    if (n == capability::Pingwave::kSize && get_u16(d) != transport::PACKET_MAGIC &&
        d[63] <= capability::Pingwave::kMaxKind) {
        on_pingwave(datagram, source, ctx);
        return {};
    }
    if (n < 2) return {};
    if (get_u16(d) == transport::PACKET_MAGIC) return on_direct(datagram, source, ctx);
    if (d[0] == rt_hdr::MAGIC0 && d[1] == rt_hdr::MAGIC1 && n >= kMinRouted) on_routed(datagram, source, ctx);
    return {};
}

namespace {

// One datagram's dispatch. A throw (out of memory, say) gives up that datagram alone, counted, and
// never the loop: a node that stopped reading would look alive to its host and hear nothing.
Hold dispatch_one(const Bytes& datagram, const SocketAddr& source, DispatchCtx& ctx) noexcept {
    try {
        return MeshNode::dispatch_packet(datagram, source, ctx);
    } catch (...) {
        ctx.given_up->datagrams.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
}

// Datagrams one after another until the flag is set, read in batches. Runs under one wait for the
// shutdown latch for its whole life (rather than one per read): the latch cancels the pending
// read (or a wait for a connect to enter its session), and dispatch, which never suspends, is
// never cut short.
rt::Task<void> receive_until_flag(DispatchCtx& ctx, const std::atomic<bool>& shutdown) {
    // Connects begun before start stop reading the socket now that start has fired; what they kept
    // comes first, so none of them may still be reading when this starts. Bounded: a connect's own
    // read ends by its deadline in any case.
    const auto until = std::chrono::steady_clock::now() + ctx.handshake_timeout;
    while (ctx.handover->readers.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < until) {
        (void)co_await ctx.handover->none_left.notified_for(ctx.handshake_timeout);
    }
    transport::ReceiveBatch batch;
    while (!shutdown.load(std::memory_order_seq_cst)) {
        // What a handshake read before start comes first, as it arrived before anything still on
        // the socket. Normally there is something only at the first turn; a connect that took the
        // socket path just before the start may add more later.
        if (!ctx.held->empty()) {
            for (const auto& d : ctx.held->take()) {
                if (shutdown.load(std::memory_order_seq_cst)) co_return;
                if (auto hold = dispatch_one(d.bytes, d.from, ctx))
                    (void)co_await hold->wait_for(ctx.handshake_timeout);
            }
        }
        const auto got = co_await batch.read(*ctx.socket);
        if (!got) continue;  // receive errors are ignored
        for (std::size_t i = 0; i < *got; ++i) {
            if (shutdown.load(std::memory_order_seq_cst)) co_return;
            auto d = batch.datagram(i);
            if (!d) continue;
            // A connect that took a handshake answer normally enters its session within a key
            // exchange's time; the bound only keeps a stalled one from stopping the node.
            if (auto hold = dispatch_one(d->bytes, d->from, ctx))
                (void)co_await hold->wait_for(ctx.handshake_timeout);
        }
        // Awake anyway: the grants for what hosts polled meanwhile go now.
        if (!ctx.grants->empty()) (void)ctx.grants->flush();
    }
}

// The whole loop is one round: what it holds between datagrams is made again at its start.
rt::Task<bool> receive_round(DispatchCtx& ctx, const std::atomic<bool>& shutdown) {
    co_await receive_until_flag(ctx, shutdown);
    co_return false;
}

}  // namespace

rt::JoinHandle<void> MeshNode::spawn_receive_loop(rt::Runtime& runtime, DispatchCtx ctx,
                                                  std::shared_ptr<std::atomic<bool>> shutdown,
                                                  std::shared_ptr<rt::LatchedNotify> shutdown_notify) {
    return runtime.try_spawn([](DispatchCtx ctx, std::shared_ptr<std::atomic<bool>> shutdown,
                            std::shared_ptr<rt::LatchedNotify> notify) -> rt::Task<void> {
        if (shutdown->load(std::memory_order_seq_cst)) co_return;
        // A throw outside one datagram's dispatch (a read that cannot reserve its buffer, say)
        // starts the loop over: a node that stopped reading would look alive and hear nothing.
        co_await rt::until(notify->wait(), rt::keep_going([&] { return receive_round(ctx, *shutdown); },
                                                          CountLoopRound{ctx.given_up.get()}));
    }(std::move(ctx), std::move(shutdown), std::move(shutdown_notify)));
}

}  // namespace kiv::mesh
