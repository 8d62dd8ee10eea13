// Channel membership messages from peers: acknowledgements for this node's own requests, and the
// publisher's side of Subscribe and Unsubscribe. Runs on the receive task, one message at a time;
// answers go out from tasks of their own. Nothing here reports to the host.
#include <chrono>

#include "identity/token.hpp"
#include "identity/token_anchor.hpp"
#include "mesh/auth_guard.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/control.hpp"
#include "mesh/membership.hpp"
#include "mesh/node.hpp"
#include "mesh/subscriber_roster.hpp"
#include "transport/packet.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using membership::AckReason;
using Clock = std::chrono::steady_clock;

// A failure threshold of this value switches counting and blocking off.
constexpr std::uint16_t kCountingOff = 65535;

bool counting_on(const DispatchCtx& ctx) noexcept { return ctx.subscribe_failure_threshold != kCountingOff; }

// True while the peer is blocked; an expired block is reset on the way.
bool blocked(std::uint64_t peer, DispatchCtx& ctx) {
    bool refused = false;
    const auto now = Clock::now();
    ctx.subscribe_failures->update(peer, [&](SubscribeFailureRecord& r) {
        if (!r.blocked_until) return;
        if (now < *r.blocked_until) {
            refused = true;
            return;
        }
        r = SubscribeFailureRecord{};
    });
    return refused;
}

void count_failure(std::uint64_t peer, DispatchCtx& ctx) {
    const auto now = Clock::now();
    ctx.subscribe_failures->upsert(peer, [&](SubscribeFailureRecord& r) {
        if (!r.window_start || now - *r.window_start >= ctx.subscribe_failure_window) {
            r.window_start = now;
            r.failures = 0;
        }
        if (r.failures < 65535) ++r.failures;
        if (r.failures >= ctx.subscribe_failure_threshold)
            r.blocked_until = deadline_after(now, ctx.subscribe_block_duration);
    });
}

// The presented token, when it counts: a well-formed token whose signature verifies and that
// traces back to this node's own entity (a peer cannot vouch for itself).
std::optional<identity::PermissionToken> presented_token(const membership::Subscribe& s, const DispatchCtx& ctx) {
    if (!s.token || s.token->size() != identity::PermissionToken::kWireSize) return std::nullopt;
    auto token = identity::PermissionToken::from_bytes(s.token->span());
    if (!token || !token->verify_signature()) return std::nullopt;
    if (!identity::is_anchored(*token, ctx.entity_id, ctx.token_cache.get(), clock::unix_secs())) return std::nullopt;
    return *token;
}

// What a cache holding only `token` would answer to check(subject, subscribe, channel).
bool grants_subscribe(const identity::PermissionToken& token, const identity::EntityId& subject,
                      std::uint16_t channel) noexcept {
    if (!(token.subject == subject)) return false;
    if (!(token.scope & identity::TokenScope::kSubscribe)) return false;
    if (!(token.scope & identity::TokenScope::kWildcard) && token.channel_hash != channel) return false;
    return token.is_valid().has_value();
}

// Checks 2 to 7 of a Subscribe (the block is settled before): nothing when it is accepted.
std::optional<AckReason> judge(const membership::Subscribe& s, const ChannelId& channel, std::uint64_t peer,
                               DispatchCtx& ctx) {
    if (!ctx.roster->is_subscribed(peer, channel) && ctx.roster->channels_for_peer_count(peer) >= ctx.max_channels_per_peer)
        return AckReason::TooManyChannels;
    if (!ctx.channel_configs) return std::nullopt;
    auto config = ctx.channel_configs->get_by_name(channel.name().view());
    if (!config) return AckReason::UnknownChannel;

    const identity::SubnetId peer_subnet = ctx.peer_subnets->get(peer).value_or(identity::SubnetId{});
    if (!visible_to(config->visibility, ctx.local_subnet, peer_subnet)) return AckReason::Unauthorized;

    const auto token = presented_token(s, ctx);
    if (!config->publish_caps && !config->subscribe_caps && !config->require_token) return std::nullopt;

    const capability::CapabilitySet caps = ctx.capability_index->get(peer).value_or(capability::CapabilitySet{});
    const auto entity = ctx.peer_entities->get(peer);
    if (!entity) {
        if (config->require_token) return AckReason::Unauthorized;
        // Without an entity the token cache has nothing to say: only the capability filter decides.
        if (config->subscribe_caps && !config->subscribe_caps->matches(caps)) return AckReason::Unauthorized;
        return std::nullopt;
    }
    bool passes = (!config->subscribe_caps || config->subscribe_caps->matches(caps)) &&
                  (!config->require_token || (token && grants_subscribe(*token, *entity, channel.hash())));
    if (!passes) {
        if (!ctx.token_cache) return AckReason::Unauthorized;
        passes = config->can_subscribe(caps, *entity, *ctx.token_cache);
        if (!passes) return AckReason::Unauthorized;
    }
    if (ctx.token_cache && token) (void)ctx.token_cache->insert(*token);
    return std::nullopt;
}

void on_subscribe(const membership::Subscribe& s, std::uint64_t peer, DispatchCtx& ctx) {
    const ChannelId channel(s.channel);
    std::optional<AckReason> refusal;
    if (counting_on(ctx) && blocked(peer, ctx)) {
        refusal = AckReason::RateLimited;
    } else {
        refusal = judge(s, channel, peer, ctx);
    }
    if (!refusal) {
        ctx.auth_guard->allow_channel(peer, channel.name().view());
        ctx.roster->add_with_mode(channel, peer, s.queue_group);
        // The refusal count stays: only its window ends it, so accepted requests mixed in
        // cannot lift the limit.
        MeshNode::send_membership_ack(peer, s.request_id, true, std::nullopt, ctx);
        return;
    }
    if (counting_on(ctx) && (*refusal == AckReason::Unauthorized || *refusal == AckReason::UnknownChannel))
        count_failure(peer, ctx);
    MeshNode::send_membership_ack(peer, s.request_id, false, refusal, ctx);
}

}  // namespace

void MeshNode::send_membership_ack(std::uint64_t peer, std::uint64_t request_id, bool accepted,
                                   std::optional<membership::AckReason> reason, const DispatchCtx& ctx) {
    spawn_control_send(ctx, peer, kSubprotocolMembership,
                       membership::encode(membership::MembershipAck{request_id, accepted, reason}));
}

void MeshNode::handle_membership_events(const transport::EventList& events, std::uint64_t sender, DispatchCtx& ctx) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto message = membership::decode(events.view(i));
        if (!message) continue;
        if (auto* ack = std::get_if<membership::MembershipAck>(&*message)) {
            // Only the publisher a request went to may answer it.
            auto pending = ctx.pending_membership->take_if(
                ack->request_id, [&](const PendingMembership& p) { return p.publisher == sender; });
            if (pending) {
                std::optional<std::uint8_t> code;
                if (ack->reason) code = static_cast<std::uint8_t>(*ack->reason);
                (void)pending->reply.send(MembershipReply{ack->accepted, code});
            }
        } else if (auto* unsub = std::get_if<membership::Unsubscribe>(&*message)) {
            ctx.auth_guard->revoke_channel(sender, unsub->channel.view());
            ctx.roster->remove(ChannelId(unsub->channel), sender);
            send_membership_ack(sender, unsub->request_id, true, std::nullopt, ctx);
        } else {
            on_subscribe(std::get<membership::Subscribe>(*message), sender, ctx);
        }
    }
}

}  // namespace kiv::mesh
