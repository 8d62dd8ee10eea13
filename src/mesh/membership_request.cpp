// The requesting side of channel membership: one Subscribe or Unsubscribe to a publisher, and the
// wait for its acknowledgement, which the receive loop hands over.
#include <fmt/format.h>

#include <atomic>

#include "mesh/membership.hpp"
#include "mesh/node.hpp"
#include "runtime/time.hpp"
#include "transport/adapter_config.hpp"

namespace kiv::mesh {
namespace {

// Request ids are unique across every node of the process.
std::atomic<std::uint64_t> COUNTER{1};

AdapterError no_session(std::uint64_t publisher) {
    return AdapterError::connection(fmt::format("no session to publisher {:#x}", publisher));
}

}  // namespace

rt::Task<AdapterResult<>> MeshNode::send_membership_request(std::uint64_t publisher, ChannelName channel,
                                                            MembershipOp op, std::optional<Bytes> token,
                                                            std::optional<std::string> queue_group) {
    std::optional<SocketAddr> addr;
    peers->read(publisher, [&](const PeerEntry& e) { addr = e.addr; });
    if (!addr) co_return std::unexpected(no_session(publisher));
    // A peer behind a relay is registered at the relay's address, where the request would reach
    // the relay as a request for its own channel: only a direct session carries membership.
    if (addr_to_peer->get(*addr) != publisher) co_return std::unexpected(no_session(publisher));

    const std::uint64_t request_id = COUNTER.fetch_add(1, std::memory_order_relaxed);
    const Bytes encoded =
        op == MembershipOp::Subscribe
            ? membership::encode(membership::Subscribe{request_id, channel, std::move(token), std::move(queue_group)})
            : membership::encode(membership::Unsubscribe{request_id, channel});

    auto [reply_tx, reply_rx] = rt::make_oneshot<MembershipReply>();
    pending_membership->insert(request_id, PendingMembership{publisher, std::move(reply_tx)});
    // The entry goes on every exit; an answer that removed it first is not disturbed.
    struct DropPending {
        std::shared_ptr<PendingMemberships> map;
        std::uint64_t id;
        ~DropPending() { map->erase(id); }
    } drop{pending_membership, request_id};

    if (auto sent = co_await send_subprotocol(*addr, kSubprotocolMembership, encoded.span()); !sent)
        co_return std::unexpected(std::move(sent.error()));

    const Duration wait = config.membership_ack_timeout;
    auto answer = co_await rt::timeout(wait, reply_rx.recv());
    if (!answer) {
        co_return std::unexpected(AdapterError::connection(fmt::format(
            "membership ack timeout ({}) for channel {}", transport::format_duration(wait), channel.view())));
    }
    if (!*answer) co_return std::unexpected(AdapterError::connection("membership ack channel closed"));
    const MembershipReply& reply = **answer;
    if (reply.accepted) co_return AdapterResult<>{};
    std::optional<membership::AckReason> reason;
    if (reply.reason && *reply.reason != 0) reason = static_cast<membership::AckReason>(*reply.reason);
    co_return std::unexpected(AdapterError::connection(
        fmt::format("membership request rejected: {}", membership::reason_debug(reason))));
}

}  // namespace kiv::mesh
