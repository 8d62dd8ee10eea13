/*
 * Turns control messages and probes into session packets, and sends messages from spawned tasks.
 * Both builders share one path, which differs only in the events passed: one for a message, none
 * for a probe. The sending path looks up the peer first, then builds and sends inside the task.
 */
#include "mesh/control.hpp"

#include <span>

#include "mesh/dispatch_ctx.hpp"
#include "runtime/runtime.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {

namespace {

Bytes build(transport::KivSession& session, std::uint16_t subprotocol, std::span<const Bytes> events,
            transport::CreditPlace place) {
    auto builder = session.pool().get();
    const std::uint64_t stream = control_stream_id(subprotocol);
    // The activity time and the sequence number are updated on the same stream entry. fetch_add
    // returns the value before the increment, so a counter at 7 gives this packet 7 and leaves 8
    // for the next.
    const std::uint64_t seq = session.get_or_create_stream(stream, [](transport::StreamState& s) {
        s.last_activity_ns.store(clock::unix_ns(), std::memory_order_release);
        return s.tx_seq.fetch_add(1, std::memory_order_relaxed);
    });
    return builder.build_subprotocol(stream, seq, events, 0, subprotocol, place);
}

}  // namespace

Bytes build_control_packet(transport::KivSession& session, std::uint16_t subprotocol, const Bytes& event,
                           transport::CreditPlace place) {
    return build(session, subprotocol, std::span<const Bytes>(&event, 1), place);
}

Bytes build_control_probe(transport::KivSession& session, std::uint16_t subprotocol, transport::CreditPlace place) {
    return build(session, subprotocol, {}, place);
}

void spawn_control_send(const DispatchCtx& ctx, std::uint64_t destination, std::uint16_t subprotocol, Bytes message) {
    auto peer = ctx.peers->get(destination);
    if (!peer || !peer->session || ctx.partitioned->contains(peer->addr)) return;
    auto runtime = rt::Runtime::current();
    if (!runtime) return;
    // Everything the coroutine needs is passed as a parameter and so lives in its frame. Captures
    // would dangle, as the lambda object is gone once this statement ends.
    runtime->spawn([](std::shared_ptr<transport::KivSocket> socket, std::shared_ptr<transport::KivSession> session,
                      SocketAddr to, std::uint16_t subprotocol, Bytes message) -> rt::Task<void> {
        // Built when the task runs, so the sequence number is taken then, not at the call. The
        // local keeps the bytes alive while the send is suspended on their span.
        const Bytes packet = build_control_packet(*session, subprotocol, message);
        (void)co_await socket->send_to(packet.span(), to);
    }(ctx.socket, std::move(peer->session), peer->addr, subprotocol, std::move(message)));
}

}  // namespace kiv::mesh
