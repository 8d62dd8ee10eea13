// Migration messages from peers: handed to the host's handler, whose replies to this node are fed
// back at once and whose replies to peers go out from tasks of their own. A node without a
// handler refuses snapshot requests itself.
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

// Sends one migration message to a direct or routed peer's address; absent or partitioned
// destinations get nothing, and send errors are ignored.
void send_migration_message(DispatchCtx& ctx, std::uint64_t destination, Bytes message) {
    auto peer = ctx.peers->get(destination);
    if (!peer || !peer->session || ctx.partitioned->contains(peer->addr)) return;
    auto runtime = rt::Runtime::current();
    if (!runtime) return;
    runtime->spawn([](std::shared_ptr<transport::KivSocket> socket, std::shared_ptr<transport::KivSession> session,
                      SocketAddr to, Bytes message) -> rt::Task<void> {
        const Bytes packet = build_control_packet(*session, kSubprotocolMigration, message);
        (void)co_await socket->send_to(packet.span(), to);
    }(ctx.socket, std::move(peer->session), peer->addr, std::move(message)));
}

void refuse_migrations(const transport::EventList& events, std::uint64_t sender, DispatchCtx& ctx) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto origin = refusable_migration_origin(events.view(i));
        if (!origin) continue;
        send_migration_message(ctx, sender, Bytes::copy_from(encode_migration_unsupported(*origin)));
    }
}

}  // namespace

void MeshNode::set_migration_handler(std::shared_ptr<MigrationHandler> handler) {
    migration_handler->store(std::move(handler), std::memory_order_release);
}

void MeshNode::handle_migration_events(const transport::EventList& events, std::uint64_t sender, DispatchCtx& ctx) {
    const auto handler = ctx.migration_handler->load(std::memory_order_acquire);
    if (!handler) {
        refuse_migrations(events, sender, ctx);
        return;
    }
    std::deque<MigrationReply> queue;
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto replies = handler->handle_message(events.view(i), sender);
        if (!replies) continue;
        queue.assign(std::make_move_iterator(replies->begin()), std::make_move_iterator(replies->end()));
        std::size_t to_self = 0;
        while (!queue.empty()) {
            MigrationReply reply = std::move(queue.front());
            queue.pop_front();
            if (reply.destination != ctx.node_id) {
                send_migration_message(ctx, reply.destination, std::move(reply.message));
                continue;
            }
            if (++to_self > kMaxSelfReplies) break;
            if (auto more = handler->handle_message(reply.message.span(), ctx.node_id)) {
                for (auto& r : *more) queue.push_back(std::move(r));
            }
        }
    }
}

}  // namespace kiv::mesh
