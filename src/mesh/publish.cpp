// Publish fan-out: from the channel's roster, through visibility and the access guard, one packet
// per recipient on its channel stream.

// GCC 12 misreads Asio's coroutine-frame allocator once frames are inlined into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "identity/token.hpp"
#include "mesh/auth_guard.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/node.hpp"
#include "mesh/subscriber_roster.hpp"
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

AdapterError failure(std::string text) { return AdapterError::connection(std::move(text)); }

AdapterError send_failure(const OsError& e) { return failure(fmt::format("publish send failed: {}", e.display())); }

AdapterError declared_failed(std::uint64_t recipient) {
    return failure(fmt::format("publish: peer {:#x} is declared failed", recipient));
}

std::size_t framed_size(std::span<const Bytes> payloads) noexcept {
    std::size_t n = 0;
    for (const Bytes& p : payloads) n += 4 + p.size();
    return n;
}

// Credit and a sequence number on the channel's stream, whichever incarnation of it is live:
// publish holds no stream handle, so there is no epoch to check.
transport::TxCreditOutcome take_channel_credit(const std::shared_ptr<transport::KivSession>& session,
                                               std::uint64_t stream_id, std::uint32_t bytes) {
    constexpr bool kCheckEpoch = false;
    constexpr std::uint64_t kExpectedEpoch = 0;  // not read without the check
    return transport::KivSession::try_acquire_tx_credit_inner(session, stream_id, kCheckEpoch, kExpectedEpoch, bytes);
}

// One recipient's packet, built and paid for, waiting to be sent: publish_to_peer up to its send.
struct Prepared {
    std::size_t index = 0;  // the recipient's place in the publish
    std::shared_ptr<transport::KivSession> session;
    transport::TxSlotGuard guard;  // dropped armed (the send failed), it gives the credit back
    Bytes packet;
    SocketAddr to;
};

std::expected<Prepared, AdapterError> prepare(const MeshNode& node, std::uint64_t recipient, std::uint64_t stream_id,
                                              PublishReliability reliability, std::span<const Bytes> payloads) {
    std::shared_ptr<transport::KivSession> session;
    SocketAddr addr;
    node.peers->read(recipient, [&](const PeerEntry& e) {
        session = e.session;
        addr = e.addr;
    });
    if (!session) return std::unexpected(failure(fmt::format("publish: no session for subscriber {:#x}", recipient)));
    if (node.partitioned->contains(addr))
        return std::unexpected(failure(fmt::format("publish: peer {:#x} is partitioned", recipient)));

    const bool reliable = reliability == PublishReliability::Reliable;
    const auto credit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        kPacketOverhead + std::uint64_t{framed_size(payloads)}, std::numeric_limits<std::uint32_t>::max()));
    // The stream usually exists: taking credit first spares every later publish the open's
    // exclusive lock. A missing stream is opened (an existing one keeps its settings) and asked again.
    auto slot = take_channel_credit(session, stream_id, credit);
    if (slot.kind == transport::TxCreditOutcome::Kind::Gone) {
        (void)session->open_stream_full(stream_id, reliable, 1, DEFAULT_STREAM_WINDOW_BYTES);
        slot = take_channel_credit(session, stream_id, credit);
    }
    if (slot.kind == transport::TxCreditOutcome::Kind::Probe) {
        // As a stream send does: a packet without events, sent if the socket takes it now (else
        // its credit comes back and a later publish probes again).
        const Bytes probe = session->pool().get().build(stream_id, slot.sequence, {},
                                                        reliable ? transport::FLAG_RELIABLE : 0, slot.place);
        if (node.socket->try_send_to(probe.span(), node.router->table()->lookup(recipient).value_or(addr)))
            slot.guard->disarm();
    }
    if (slot.kind == transport::TxCreditOutcome::Kind::Backpressure || slot.kind == transport::TxCreditOutcome::Kind::Probe)
        return std::unexpected(failure(fmt::format("publish: stream {:#x} backpressured", stream_id)));
    if (!slot.granted()) return std::unexpected(failure(fmt::format("publish: stream {:#x} closed", stream_id)));

    Bytes packet = session->pool().get().build(stream_id, slot.sequence, payloads,
                                               reliable ? transport::FLAG_RELIABLE : 0, slot.place);
    const SocketAddr to = node.router->table()->lookup(recipient).value_or(addr);
    return Prepared{0, std::move(session), std::move(*slot.guard), std::move(packet), to};
}

// The packet left: its credit stays taken until the recipient's window grant returns it.
void mark_sent(Prepared& p) {
    p.guard.disarm();
    p.session->touch();
}

}  // namespace

// A publish once its recipients are known. Each group of at most max_inflight recipients (one at a
// time for FailFast) has its packets made, then handed to the socket together, one system call per
// 64; the next group follows once they have all left. The thread that advances the run sends: it
// waits only while the socket is full. Subscribers declared failed come last: each is a failure
// without a send.
class PublishRun {
public:
    PublishRun(const MeshNode& node, std::vector<std::uint64_t> recipients, const std::vector<std::uint64_t>& failed,
               std::vector<Bytes> payloads, std::uint64_t stream_id, const PublishConfig& options)
        : node_(node),
          recipients_(std::move(recipients)),
          live_(recipients_.size()),
          payloads_(std::move(payloads)),
          stream_id_(stream_id),
          options_(options),
          group_(options.on_failure == OnFailure::FailFast ? 1 : std::max<std::size_t>(options.max_inflight, 1)) {
        recipients_.insert(recipients_.end(), failed.begin(), failed.end());
        report_.attempted = recipients_.size();
    }

    // Sends what the socket takes now: true when the publish is done.
    bool advance() {
        while (base_ < recipients_.size()) {
            if (!in_group_) make_group();
            const std::size_t from = sent_;
            sent_ += node_.socket->try_send_many(std::span(out_).subspan(sent_), std::span(refused_).subspan(sent_));
            // What left keeps its credit taken at once: a publish given up before its group
            // closes must not give back the credit of packets already sent.
            for (std::size_t k = from; k < sent_; ++k) {
                if (!refused_[k]) mark_sent(ready_[k]);
            }
            if (sent_ < out_.size()) return false;
            close_group();
        }
        return true;
    }

    // The rest of the publish, waiting while the socket is full.
    rt::Task<void> finish() {
        while (!advance()) {
            if (auto w = co_await node_.socket->wait_writable(); !w) {
                for (; sent_ < out_.size(); ++sent_) refused_[sent_] = w.error();
            }
        }
    }

    AdapterResult<PublishReport> result() {
        if (options_.on_failure == OnFailure::BestEffort && report_.delivered == 0 && !report_.errors.empty()) {
            const auto& [node, error] = report_.errors.front();
            return std::unexpected(failure(
                fmt::format("all {} peers failed (first: {:#x}: {})", report_.attempted, node, error.display())));
        }
        return std::move(report_);
    }

private:
    void make_group() {
        end_ = recipients_.size() - base_ > group_ ? base_ + group_ : recipients_.size();
        outcomes_.assign(end_ - base_, std::nullopt);
        ready_.clear();
        out_.clear();
        for (std::size_t i = base_; i < end_; ++i) {
            if (i >= live_) {
                outcomes_[i - base_] = declared_failed(recipients_[i]);
                continue;
            }
            auto p = prepare(node_, recipients_[i], stream_id_, options_.reliability, payloads_);
            if (!p) {
                outcomes_[i - base_] = std::move(p.error());
                continue;
            }
            p->index = i - base_;
            ready_.push_back(std::move(*p));
        }
        for (const Prepared& p : ready_) out_.push_back({p.packet.span(), p.to});
        refused_.assign(out_.size(), std::nullopt);
        sent_ = 0;
        in_group_ = true;
    }

    void close_group() {
        for (std::size_t k = 0; k < ready_.size(); ++k) {
            if (refused_[k]) outcomes_[ready_[k].index] = send_failure(*refused_[k]);
        }
        ready_.clear();  // the guards of refused sends give their credit back
        for (std::size_t i = base_; i < end_; ++i) {
            if (auto& o = outcomes_[i - base_]) {
                report_.errors.emplace_back(recipients_[i], std::move(*o));
            } else {
                ++report_.delivered;
            }
        }
        in_group_ = false;
        base_ = end_;
        // FailFast stops at its first failure; the recipients after it are never sent to.
        if (options_.on_failure == OnFailure::FailFast && !report_.errors.empty()) base_ = recipients_.size();
    }

    const MeshNode& node_;
    std::vector<std::uint64_t> recipients_;
    std::size_t live_;  // recipients_ from here on are declared failed
    std::vector<Bytes> payloads_;
    std::uint64_t stream_id_;
    PublishConfig options_;
    std::size_t group_;
    PublishReport report_;
    // The group in flight: recipients [base_, end_), their outcomes, the packets made for them and
    // how many of those the socket has dealt with.
    std::size_t base_ = 0, end_ = 0, sent_ = 0;
    bool in_group_ = false;
    std::vector<std::optional<AdapterError>> outcomes_;
    std::vector<Prepared> ready_;
    std::vector<transport::Outgoing> out_;
    std::vector<std::optional<OsError>> refused_;
};

rt::Task<AdapterResult<PublishReport>> MeshNode::publish(ChannelId channel, Bytes payload, PublishConfig options) {
    std::vector<Bytes> payloads;
    payloads.push_back(std::move(payload));
    co_return co_await publish_many(std::move(channel), std::move(payloads), options);
}

std::expected<PublishRun, AdapterError> MeshNode::start_publish(ChannelId channel, std::vector<Bytes> payloads,
                                                               PublishConfig options) const {
    // Receivers take at most 8112 framed bytes per packet: a larger publish would use up credit on
    // every recipient's channel stream that no grant ever returns (and past 65535 bytes the
    // header's length wraps). Refused before the roster's turn counters move.
    if (const std::size_t framed = framed_size(payloads); framed > kMaxFramedPayload) {
        return std::unexpected(failure(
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
            const auto own = local_announcement->load();
            allowed = rules->publish_caps->matches(own ? own->capabilities : capability::CapabilitySet{});
        }
        if (allowed && rules->require_token) {
            allowed = token_cache &&
                      token_cache->check(entity_id(), identity::TokenScope::kPublish, rules->hash).has_value();
        }
        if (!allowed) return std::unexpected(failure("channel: publish denied by channel ACL"));
    }

    // A failed subscriber stays a member but is not sent to until it is heard from again; the
    // report names it. The detector counts failed peers, so with none a publish pays one load.
    std::function<bool(std::uint64_t)> is_failed;
    if (failure_detector->any_failed()) is_failed = [&](std::uint64_t r) { return failure_detector->is_failed(r); };
    std::vector<std::uint64_t> failed;
    std::vector<std::uint64_t> recipients = roster->dispatch_recipients(channel, is_failed, &failed);
    // The failed ones pass the same filters as the others: only a subscriber that would have been
    // sent to is reported.
    const Visibility visibility = rules ? rules->visibility : config.default_visibility;
    const std::uint16_t hash = channel.hash();
    for (std::vector<std::uint64_t>* list : {&recipients, &failed}) {
        if (list->empty()) continue;
        if (visibility != Visibility::Global) {  // Global keeps everyone: no subnet to look up
            std::erase_if(*list, [&](std::uint64_t r) {
                return !visible_to(visibility, local_subnet, peer_subnets->get(r).value_or(identity::SubnetId{}));
            });
        }
        auth_guard->retain_admitted(name, hash, *list);
        if (rules && rules->require_token) {
            // A subscribe token that no longer holds ends the admission, not the subscription.
            std::erase_if(*list, [&](std::uint64_t r) {
                const auto entity = peer_entities->get(r);
                if (entity && token_cache && token_cache->check(*entity, identity::TokenScope::kSubscribe, hash)) {
                    return false;
                }
                auth_guard->revoke_channel(r, name);
                return true;
            });
        }
    }

    return PublishRun(*this, std::move(recipients), failed, std::move(payloads), channel_stream_id(hash), options);
}

rt::Task<AdapterResult<PublishReport>> MeshNode::publish_many(ChannelId channel, std::vector<Bytes> payloads,
                                                             PublishConfig options) {
    auto run = start_publish(std::move(channel), std::move(payloads), options);
    if (!run) co_return std::unexpected(std::move(run.error()));
    if (!run->advance()) co_await run->finish();
    co_return run->result();
}

AdapterResult<PublishReport> MeshNode::publish_now(rt::Runtime& waits_on, ChannelId channel,
                                                   std::vector<Bytes> payloads, PublishConfig options) {
    auto run = start_publish(std::move(channel), std::move(payloads), options);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!run->advance()) waits_on.run_on_caller(run->finish());
    return run->result();
}

std::optional<AdapterResult<PublishReport>> MeshNode::publish_now(rt::Runtime& waits_on, ChannelId channel,
                                                                  std::vector<Bytes> payloads, PublishConfig options,
                                                                  const rt::InterruptCheck& interrupt) {
    auto run = start_publish(std::move(channel), std::move(payloads), options);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!run->advance() && !waits_on.run_on_caller_interruptible(run->finish(), interrupt)) return std::nullopt;
    return run->result();
}

rt::Task<AdapterResult<>> MeshNode::publish_to_peer(std::uint64_t recipient, std::uint64_t stream_id,
                                                    std::uint16_t /*channel_hash*/, PublishReliability reliability,
                                                    std::span<const Bytes> payloads) {
    auto p = prepare(*this, recipient, stream_id, reliability, payloads);
    if (!p) co_return std::unexpected(std::move(p.error()));
    auto s = co_await socket->send_to(p->packet.span(), p->to);
    // Returning with the guard still armed gives its credit back.
    if (!s) co_return std::unexpected(send_failure(s.error()));
    mark_sent(*p);
    co_return AdapterResult<>{};
}

}  // namespace kiv::mesh
