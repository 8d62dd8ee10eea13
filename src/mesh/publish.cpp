// Publish fan-out: from the channel's roster, through visibility and the access guard, one packet
// per recipient on its channel stream.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "identity/token.hpp"
#include "mesh/auth_guard.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "mesh/subscriber_roster.hpp"
#include "runtime/join_all.hpp"
#include "transport/failure_detector.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

namespace kiv::mesh {
namespace {

// What publish needs of a registered channel's configuration.
struct ChannelRules {
    Visibility visibility = Visibility::Global;
    bool require_token = false;
    std::optional<capability::CapabilityFilter> publish_caps;
    std::uint16_t hash = 0;
};

// Sends of one publish driven at once (see publish_many).
constexpr std::size_t kMaxSendDrivers = 4;

AdapterError failure(std::string text) { return AdapterError::connection(std::move(text)); }

std::size_t framed_size(std::span<const Bytes> payloads) noexcept {
    std::size_t n = 0;
    for (const Bytes& p : payloads) n += 4 + p.size();
    return n;
}

}  // namespace

rt::Task<AdapterResult<PublishReport>> MeshNode::publish(ChannelId channel, Bytes payload, PublishConfig options) {
    std::vector<Bytes> payloads;
    payloads.push_back(std::move(payload));
    co_return co_await publish_many(std::move(channel), std::move(payloads), options);
}

rt::Task<AdapterResult<PublishReport>> MeshNode::publish_many(ChannelId channel, std::vector<Bytes> payloads,
                                                             PublishConfig options) {
    // Receivers take at most 8112 framed bytes per packet: a larger publish would use up credit on
    // every recipient's channel stream that no grant ever returns (and past 65535 bytes the
    // header's length wraps). Refused before the roster's turn counters move.
    if (const std::size_t framed = framed_size(payloads); framed > kMaxFramedPayload) {
        co_return std::unexpected(failure(
            fmt::format("publish: payload too large ({} bytes framed, limit {})", framed, kMaxFramedPayload)));
    }
    const std::string_view name = channel.name().view();

    std::optional<ChannelRules> rules;
    if (channel_configs) {
        channel_configs->get_by_name(name, [&](const ChannelConfig& c) {
            rules = ChannelRules{c.visibility, c.require_token, c.publish_caps, c.channel_id.hash()};
        });
    }
    if (rules && (rules->publish_caps || rules->require_token)) {
        bool allowed = true;
        if (rules->publish_caps) {
            const auto own = local_announcement->load(std::memory_order_acquire);
            allowed = rules->publish_caps->matches(own ? own->capabilities : capability::CapabilitySet{});
        }
        if (allowed && rules->require_token) {
            allowed = token_cache &&
                      token_cache->check(entity_id(), identity::TokenScope::kPublish, rules->hash).has_value();
        }
        if (!allowed) co_return std::unexpected(failure("channel: publish denied by channel ACL"));
    }

    // A failed subscriber stays a member but is skipped until it is heard from again.
    std::function<bool(std::uint64_t)> failed;
    if (failure_detector->any_failed()) failed = [&](std::uint64_t r) { return failure_detector->is_failed(r); };
    std::vector<std::uint64_t> recipients = roster->dispatch_recipients(channel, failed);
    const Visibility visibility = rules ? rules->visibility : config.default_visibility;
    if (visibility != Visibility::Global) {  // Global keeps everyone: no subnet to look up
        std::erase_if(recipients, [&](std::uint64_t r) {
            return !visible_to(visibility, local_subnet, peer_subnets->get(r).value_or(identity::SubnetId{}));
        });
    }
    const std::uint16_t hash = channel.hash();
    auth_guard->retain_admitted(name, hash, recipients);
    if (rules && rules->require_token) {
        // A subscribe token that no longer holds ends the admission, not the subscription.
        std::erase_if(recipients, [&](std::uint64_t r) {
            const auto entity = peer_entities->get(r);
            if (entity && token_cache && token_cache->check(*entity, identity::TokenScope::kSubscribe, hash)) {
                return false;
            }
            auth_guard->revoke_channel(r, name);
            return true;
        });
    }

    PublishReport report;
    report.attempted = recipients.size();
    if (recipients.empty()) co_return report;

    const std::uint64_t stream_id = channel_stream_id(hash);
    const std::span<const Bytes> events(payloads);
    if (options.on_failure == OnFailure::FailFast) {
        for (std::uint64_t r : recipients) {
            auto sent = co_await publish_to_peer(r, stream_id, hash, options.reliability, events);
            if (!sent) {
                report.errors.emplace_back(r, std::move(sent.error()));
                break;
            }
            ++report.delivered;
        }
        co_return report;
    }

    // Every send goes out on the node's one socket and finishes without waiting unless that socket
    // is full, when the others would wait on it as well; so a few drivers keep as many sends in
    // flight as can make progress. Each takes the next recipient in order; never more than the
    // permits are in flight.
    const std::size_t permits = std::max<std::size_t>(options.max_inflight, 1);
    const std::size_t drivers = std::min({permits, recipients.size(), kMaxSendDrivers});
    std::vector<std::optional<AdapterError>> outcomes(recipients.size());
    std::atomic<std::size_t> next{0};
    auto drive = [](MeshNode& node, const std::vector<std::uint64_t>& recipients, std::atomic<std::size_t>& next,
                    std::vector<std::optional<AdapterError>>& outcomes, std::uint64_t stream_id, std::uint16_t hash,
                    PublishReliability reliability, std::span<const Bytes> events) -> rt::Task<void> {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < recipients.size();) {
            auto sent = co_await node.publish_to_peer(recipients[i], stream_id, hash, reliability, events);
            if (!sent) outcomes[i] = std::move(sent.error());
        }
    };
    if (drivers == 1) {
        co_await drive(*this, recipients, next, outcomes, stream_id, hash, options.reliability, events);
    } else {
        std::vector<rt::Task<void>> sends;
        sends.reserve(drivers);
        for (std::size_t d = 0; d < drivers; ++d)
            sends.push_back(drive(*this, recipients, next, outcomes, stream_id, hash, options.reliability, events));
        co_await rt::join_all(std::move(sends));
    }

    for (std::size_t i = 0; i < recipients.size(); ++i) {
        if (outcomes[i]) {
            report.errors.emplace_back(recipients[i], std::move(*outcomes[i]));
        } else {
            ++report.delivered;
        }
    }
    if (options.on_failure == OnFailure::BestEffort && report.delivered == 0 && !report.errors.empty()) {
        const auto& [node, error] = report.errors.front();
        co_return std::unexpected(failure(
            fmt::format("all {} peers failed (first: {:#x}: {})", report.attempted, node, error.display())));
    }
    co_return report;
}

rt::Task<AdapterResult<>> MeshNode::publish_to_peer(std::uint64_t recipient, std::uint64_t stream_id,
                                                    std::uint16_t /*channel_hash*/, PublishReliability reliability,
                                                    std::span<const Bytes> payloads) {
    std::shared_ptr<transport::KivSession> session;
    SocketAddr addr;
    peers->read(recipient, [&](const PeerEntry& e) {
        session = e.session;
        addr = e.addr;
    });
    if (!session) co_return std::unexpected(failure(fmt::format("publish: no session for subscriber {:#x}", recipient)));
    if (partitioned->contains(addr))
        co_return std::unexpected(failure(fmt::format("publish: peer {:#x} is partitioned", recipient)));

    const bool reliable = reliability == PublishReliability::Reliable;
    const auto credit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        kPacketOverhead + std::uint64_t{framed_size(payloads)}, std::numeric_limits<std::uint32_t>::max()));
    // The stream usually exists: taking credit first spares every later publish the open's
    // exclusive lock. A missing stream is opened (an existing one keeps its settings) and asked again.
    auto slot = transport::KivSession::try_acquire_tx_credit_inner(session, stream_id, false, 0, credit);
    if (slot.kind == transport::TxCreditOutcome::Kind::Gone) {
        (void)session->open_stream_full(stream_id, reliable, 1, DEFAULT_STREAM_WINDOW_BYTES);
        slot = transport::KivSession::try_acquire_tx_credit_inner(session, stream_id, false, 0, credit);
    }
    if (slot.kind == transport::TxCreditOutcome::Kind::Backpressure)
        co_return std::unexpected(failure(fmt::format("publish: stream {:#x} backpressured", stream_id)));
    if (!slot.granted()) co_return std::unexpected(failure(fmt::format("publish: stream {:#x} closed", stream_id)));

    auto builder = session->pool().get();
    const Bytes packet = builder.build(stream_id, slot.sequence, payloads, reliable ? transport::FLAG_RELIABLE : 0);
    const SocketAddr to = router->table()->lookup(recipient).value_or(addr);
    auto sent = co_await socket->send_to(packet.span(), to);
    // Returning with the slot still armed gives its credit back.
    if (!sent) co_return std::unexpected(failure(fmt::format("publish send failed: {}", sent.error().display())));
    slot.guard->disarm();
    session->touch();
    co_return AdapterResult<>{};
}

}  // namespace kiv::mesh
