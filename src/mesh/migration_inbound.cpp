// Migration messages: from peers to the host's handler, and from host programs to a peer or to
// the own handler. Replies to this node are fed back at once; the replies to peers that one
// message sets off go out in order from one task of their own, so a snapshot's chunks leave in
// the order the handler produced them. A node without a handler refuses snapshot requests itself.
#include <fmt/format.h>

#include <deque>

#include "mesh/control.hpp"
#include "mesh/migration_refusal.hpp"
#include "mesh/node.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

namespace kiv::mesh {
namespace {

// Replies to this node that one inbound message may set off; the rest of its queue is dropped.
constexpr std::size_t kMaxSelfReplies = 32;

struct Outgoing {
    std::shared_ptr<transport::KivSession> session;
    SocketAddr to;
    Bytes message;
};

// What the reply loop reads of the node.
struct Links {
    std::uint64_t node_id;
    const PeerMap& peers;
    const AddrSet& partitioned;
};

// Queues one message for a direct or routed peer; absent or partitioned destinations get nothing.
void address(const Links& links, std::uint64_t destination, Bytes message, std::vector<Outgoing>& out) {
    auto peer = links.peers.get(destination);
    if (!peer || !peer->session || links.partitioned.contains(peer->addr)) return;
    out.push_back({std::move(peer->session), peer->addr, std::move(message)});
}

// Sends the queued messages one after another; each packet is built just before its send, so
// packet counters and stream sequence numbers rise in send order. Send errors are ignored.
void spawn_sends(std::shared_ptr<transport::KivSocket> socket, std::vector<Outgoing> out) {
    if (out.empty()) return;
    auto runtime = rt::Runtime::current();
    if (!runtime) return;
    runtime->spawn([](std::shared_ptr<transport::KivSocket> socket, std::vector<Outgoing> out) -> rt::Task<void> {
        for (auto& o : out) {
            const Bytes packet = build_control_packet(*o.session, kSubprotocolMigration, o.message);
            (void)co_await socket->send_to(packet.span(), o.to);
        }
    }(std::move(socket), std::move(out)));
}

// One message through the handler, then its replies as a first-in first-out queue: those to this
// node go straight back into the handler (at most 32 of them), the others are queued for sending.
// False when the handler refused the message itself.
bool handle_one(MigrationHandler& handler, std::span<const std::uint8_t> message, std::uint64_t sender,
                const Links& links, std::vector<Outgoing>& out) {
    auto replies = handler.handle_message(message, sender);
    if (!replies) return false;
    std::deque<MigrationReply> queue(std::make_move_iterator(replies->begin()), std::make_move_iterator(replies->end()));
    std::size_t to_self = 0;
    while (!queue.empty()) {
        MigrationReply reply = std::move(queue.front());
        queue.pop_front();
        if (reply.destination != links.node_id) {
            address(links, reply.destination, std::move(reply.message), out);
            continue;
        }
        if (++to_self > kMaxSelfReplies) break;
        if (auto more = handler.handle_message(reply.message.span(), links.node_id)) {
            for (auto& r : *more) queue.push_back(std::move(r));
        }
    }
    return true;
}

}  // namespace

void MeshNode::set_migration_handler(std::shared_ptr<MigrationHandler> handler) {
    migration_handler->store(std::move(handler), std::memory_order_release);
}

void MeshNode::handle_migration_events(const transport::EventList& events, std::uint64_t sender, DispatchCtx& ctx) {
    const Links links{ctx.node_id, *ctx.peers, *ctx.partitioned};
    const auto handler = ctx.migration_handler->load(std::memory_order_acquire);
    for (std::size_t i = 0; i < events.size(); ++i) {
        std::vector<Outgoing> out;
        if (handler) {
            (void)handle_one(*handler, events.view(i), sender, links, out);
        } else if (const auto origin = refusable_migration_origin(events.view(i))) {
            address(links, sender, Bytes::copy_from(encode_migration_unsupported(*origin)), out);
        }
        spawn_sends(ctx.socket, std::move(out));
    }
}

rt::Task<AdapterResult<>> MeshNode::send_migration(std::uint64_t dest_node_id, Bytes message) {
    // Receivers drop larger payloads: refuse before a sequence number is taken.
    if (message.size() > kMaxControlPayload) {
        co_return std::unexpected(AdapterError::connection(
            fmt::format("event too large: {} bytes (limit {})", message.size(), kMaxControlPayload)));
    }
    auto peer = peers->get(dest_node_id);
    if (!peer || !peer->session) co_return std::unexpected(AdapterError::connection("unknown peer"));
    if (partitioned->contains(peer->addr)) co_return AdapterResult<>{};
    const Bytes packet = build_control_packet(*peer->session, kSubprotocolMigration, message);
    auto sent = co_await socket->send_to(packet.span(), peer->addr);
    if (!sent) co_return std::unexpected(AdapterError::connection(fmt::format("send failed: {}", sent.error().display())));
    co_return AdapterResult<>{};
}

rt::Task<AdapterResult<bool>> MeshNode::deliver_migration_locally(Bytes message) {
    const auto handler = migration_handler->load(std::memory_order_acquire);
    if (!handler) co_return std::unexpected(AdapterError::connection("no migration handler installed"));
    std::vector<Outgoing> out;
    const bool accepted = handle_one(*handler, message.span(), node_id, Links{node_id, *peers, *partitioned}, out);
    spawn_sends(socket, std::move(out));
    co_return accepted;
}

}  // namespace kiv::mesh
