#include "mesh/capability_inbound.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "mesh/learned_route.hpp"
#include "mesh/node.hpp"
#include "transport/routing_table.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {

void trim_announcements_seen(AnnouncementSeen& seen, std::size_t keep) {
    std::vector<std::uint64_t> times;
    seen.for_each([&](const auto&, std::uint64_t at) { times.push_back(at); });
    if (times.size() <= keep) return;
    const auto first_kept = times.begin() + static_cast<std::ptrdiff_t>(times.size() - keep);
    std::nth_element(times.begin(), first_kept, times.end());
    const std::uint64_t cutoff = *first_kept;
    seen.erase_if([&](const auto&, std::uint64_t at) { return at < cutoff; });
}

void handle_capability_announcement(std::span<const std::uint8_t> event, std::uint64_t sender, DispatchCtx& ctx) {
    auto parsed = capability::CapabilityAnnouncement::from_bytes(
        std::string_view(reinterpret_cast<const char*>(event.data()), event.size()));
    if (!parsed) return;
    capability::CapabilityAnnouncement& a = *parsed;

    // A direct announcement must describe the peer that sent it.
    if (a.hop_count == 0 && a.node_id != sender) return;
    if (a.node_id == ctx.node_id) return;
    const std::pair<std::uint64_t, std::uint64_t> key{a.node_id, a.version};
    const bool direct_signed = a.signature && a.hop_count == 0;
    // A copy forwarded by a third node can overtake the peer's own; the own copy must still bind
    // the peer's entity, which nothing else does.
    const bool seen = ctx.announcement_seen->contains(key);
    if (seen && !(direct_signed && !ctx.peer_entities->contains(sender))) return;
    if (a.signature) {
        if (!a.verify()) return;
    } else if (ctx.require_signed_capabilities) {
        return;
    }
    // Unsigned announcements too must name the node their entity key stands for.
    if (a.entity_id.node_id() != a.node_id) return;

    // Only what a peer signed about itself binds its entity and places it in a subnet.
    if (direct_signed) {
        if (!ctx.peer_entities->try_insert(sender, a.entity_id)) {
            const auto bound = ctx.peer_entities->get(sender);
            if (bound && *bound != a.entity_id) return;
        }
        if (ctx.subnet_policy) ctx.peer_subnets->insert(sender, ctx.subnet_policy->assign(a.capabilities.tags));
    }
    if (seen) return;  // indexed and passed on when the first copy came

    ctx.announcement_seen->insert(key, clock::mono_ns());
    if (ctx.announcement_seen->size() > 2 * kMaxAnnouncementsSeen)
        trim_announcements_seen(*ctx.announcement_seen, kMaxAnnouncementsSeen);

    if (a.hop_count > 0) {
        if (auto via = ctx.peer_addrs->get(sender))
            learn_route(ctx, a.node_id, *via, static_cast<std::uint16_t>(a.hop_count + 2));
    }

    if (a.hop_count < kMaxAnnouncementHops) {
        if (ctx.limits->allow_announcement_forward(a.node_id, clock::coarse_steady_now())) {
            const std::string copy = a.forwarded().to_bytes();
            MeshNode::forward_capability_announcement(Bytes::copy_from(copy.data(), copy.size()), a.node_id, sender,
                                                      ctx.routes, ctx.peers, ctx.partitioned, ctx.socket);
        } else {
            ctx.refusals->announcements_not_forwarded.fetch_add(1, std::memory_order_relaxed);
        }
    }

    a.ttl_secs = std::min(a.ttl_secs, kMaxReceivedAnnouncementTtlSecs);
    ctx.capability_index->index(std::move(a));
}

}  // namespace kiv::mesh
