/*
 * Turns grants into fixed-layout events and back, enters received ones in a stream's send window,
 * and sends new ones as packets. Both sending paths first try the socket without waiting and leave
 * what it could not take to a runtime task, counting a grant on its stream after its send
 * succeeded. The batch keeps two parallel arrays, one owning the packets and the stream
 * references, the other viewing those packets with their addresses, until it is full, flushed or
 * destroyed.
 */
#include "mesh/window_grant.hpp"

#include <new>
#include <vector>

#include "mesh/peer_lookup.hpp"
#include "mesh/stream.hpp"
#include "runtime/runtime.hpp"
#include "transport/packet.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

// The packet carrying one grant, sealed for the session on the grant stream.
Bytes grant_packet(transport::KivSession& session, const WindowGrant& grant) {
    auto builder = session.pool().get();
    const auto encoded = encode_window_grant(grant);
    // `event` views `encoded`, and the one-element span below views `event`, so both locals must
    // live until build_views returns.
    const std::span<const std::uint8_t> event = encoded.span();
    return builder.build_views(kGrantStreamId, session.next_grant_seq(),
                               std::span<const std::span<const std::uint8_t>>(&event, 1), 0, kSubprotocolWindowGrant);
}

}  // namespace

EncodedGrant encode_window_grant(const WindowGrant& grant) noexcept {
    EncodedGrant out;
    transport::put_u64(out.bytes.data(), grant.stream_id);
    transport::put_u64(out.bytes.data() + 8, grant.taken_to);
    if (grant.window_id == 0) {
        out.size = kTotalGrantSize;
    } else {
        transport::put_u32(out.bytes.data() + 16, grant.window_id);
        // Bytes 20 to 23 are never written: they keep the zeros `bytes` starts with, which
        // decode_window_grant requires.
        out.size = kWindowGrantSize;
    }
    return out;
}

std::optional<WindowGrant> decode_window_grant(std::span<const std::uint8_t> event) noexcept {
    // The length is settled before any byte is read, which keeps the fixed offsets below inside
    // the event.
    if (event.size() == kTotalGrantSize) {
        return WindowGrant{transport::get_u64(event.data()), transport::get_u64(event.data() + 8), 0};
    }
    if (event.size() != kWindowGrantSize) return std::nullopt;
    const std::uint32_t window = transport::get_u32(event.data() + 16);
    // The long form always names its window, and its last 4 bytes are zero.
    if (window == 0 || transport::get_u32(event.data() + 20) != 0) return std::nullopt;
    return WindowGrant{transport::get_u64(event.data()), transport::get_u64(event.data() + 8), window};
}

void apply_window_grant(const transport::StreamState& s, const WindowGrant& grant, std::uint64_t now) noexcept {
    s.credit_grants_received.fetch_add(1, std::memory_order_relaxed);
    s.send.on_grant(grant.taken_to, grant.window_id, now);
}

void apply_window_grant(transport::KivSession& session, const WindowGrant& grant, std::uint64_t now) {
    // A grant that names its window is told apart from the grants of the stream's earlier windows by
    // the books, so it counts whenever it comes: a stream opened again resumes as soon as its host
    // takes its packets. Only a running total, which names none, waits out a close.
    if (grant.window_id == 0 && session.grant_blocked_by_recent_close_at(grant.stream_id, now)) return;
    session.read_stream(grant.stream_id, [&](const transport::StreamState& s) { apply_window_grant(s, grant, now); });
}

void send_window_grant(const std::shared_ptr<transport::KivSocket>& socket, const AddrSet& partitioned,
                       const std::shared_ptr<transport::KivSession>& session, SocketAddr to, WindowGrant grant) {
    if (partitioned.contains(to)) return;
    const Bytes packet = grant_packet(*session, grant);
    // Looks the stream up by id at the time of counting, so a waiting send holds the session but
    // no stream.
    const auto counted = [](const transport::KivSession& s, std::uint64_t id) {
        s.read_stream(id, [](const transport::StreamState& st) {
            st.credit_grants_sent.fetch_add(1, std::memory_order_relaxed);
        });
    };
    const auto sent = socket->try_send_to(packet.span(), to);
    if (sent) {
        counted(*session, grant.stream_id);
        return;
    }
    if (!sent.error().would_block()) return;
    auto runtime = rt::Runtime::current();
    if (!runtime) return;
    // Everything the task needs is passed by value into the coroutine's frame; the lambda captures
    // nothing because its closure is gone once this statement ends, while the send may still be
    // waiting.
    runtime->spawn([](std::shared_ptr<transport::KivSocket> socket, std::shared_ptr<transport::KivSession> session,
                      Bytes packet, SocketAddr to, std::uint64_t stream_id, auto counted) -> rt::Task<void> {
        if (co_await socket->send_to(packet.span(), to)) counted(*session, stream_id);
    }(socket, session, std::move(packet), to, grant.stream_id, counted));
}

const std::optional<SocketAddr>& GrantBatch::peer_of(const transport::KivSession& session) {
    // Consecutive grants of one session reuse the answer, including "no peer" and the partition
    // check made with it.
    if (&session != looked_up_) {
        looked_up_ = &session;
        const auto peer = peer_of_session(*route_.addr_to_peer, *route_.peers, session);
        // Cleared first, so a session without a reachable peer cannot inherit the previous
        // session's address.
        peer_.reset();
        if (peer && !route_.partitioned->contains(peer->addr)) peer_ = peer->addr;
    }
    return peer_;
}

void GrantBatch::add(std::shared_ptr<transport::KivSession> session, std::shared_ptr<const transport::StreamState> stream,
                     const WindowGrant& grant) {
    const auto& to = peer_of(*session);
    if (!to) return;
    // Makes room before the slot is written: with 32 pending, the next grant flushes them and
    // takes slot 0. `to` refers to peer_, which flush leaves alone.
    if (n_ == kMax) flush();
    pending_[n_].packet = grant_packet(*session, grant);
    pending_[n_].stream = std::move(stream);
    out_[n_] = transport::Outgoing{pending_[n_].packet.span(), *to};
    // Raised last, so a throw while building the packet leaves the slot outside the batch.
    ++n_;
}

void GrantBatch::flush() noexcept {
    if (n_ == 0) return;
    std::array<std::optional<OsError>, kMax> failed;
    const std::size_t sent = route_.socket->try_send_many(std::span(out_).first(n_), std::span(failed).first(n_));
    // Slots below `sent` are finished, whether they left or failed. With n_ = 5, sent = 3 and
    // failed[1] set, slots 0 and 2 can be counted, 1 is dropped, and 3 and 4 are left over.
    for (std::size_t i = 0; i < sent; ++i) {
        if (!failed[i] && pending_[i].stream->attached())
            pending_[i].stream->credit_grants_sent.fetch_add(1, std::memory_order_relaxed);
    }
    // What a full socket left over goes from a task of the runtime running the caller, else of the
    // node's; without either, a later grant covers it.
    std::shared_ptr<rt::Runtime> runtime;
    if (sent < n_) {
        runtime = rt::Runtime::current();
        if (!runtime) runtime = route_.runtime.lock();
    }
    if (runtime) {
        // flush is noexcept and also runs from the destructor, so running out of memory here must
        // not escape.
        try {
            std::vector<Pending> rest(std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(sent)),
                                      std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(n_)));
            std::vector<SocketAddr> to;
            // to[j] belongs to rest[j], both starting at slot `sent`. The spans in out_ are not
            // passed on; the task takes them anew from the packets it owns, so it can outlive the
            // batch.
            for (std::size_t i = sent; i < n_; ++i) to.push_back(out_[i].to);
            runtime->spawn([](std::shared_ptr<transport::KivSocket> socket, std::vector<Pending> rest,
                              std::vector<SocketAddr> to) -> rt::Task<void> {
                for (std::size_t i = 0; i < rest.size(); ++i) {
                    if (co_await socket->send_to(rest[i].packet.span(), to[i]) && rest[i].stream->attached())
                        rest[i].stream->credit_grants_sent.fetch_add(1, std::memory_order_relaxed);
                }
            }(route_.socket, std::move(rest), std::move(to)));
        } catch (const std::bad_alloc&) {
            // Dropped: a later grant reports as far.
        }
    }
    // Releases the packets and stream references now instead of when a later grant overwrites the
    // slot.
    for (std::size_t i = 0; i < n_; ++i) pending_[i] = Pending{};
    n_ = 0;
}

}  // namespace kiv::mesh
