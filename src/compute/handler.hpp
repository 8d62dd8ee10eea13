#pragma once
// The single entry point of daemon migration on a node: decodes one migration message, acts
// on it in the role it implies (orchestrator, source or target) and returns the messages to
// send, each with its destination node.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "compute/message.hpp"
#include "compute/migration_error.hpp"
#include "compute/orchestrator.hpp"
#include "compute/reassembler_set.hpp"
#include "compute/source.hpp"
#include "compute/target.hpp"
#include "identity/envelope.hpp"

namespace kiv::compute {

// Host functions that move a daemon's seed between nodes inside its snapshot.
struct IdentityTransport {
    // The daemon's keypair from the snapshot's envelope, nothing, or why it cannot be opened.
    std::function<std::expected<std::optional<identity::EntityKeypair>, identity::EnvelopeError>(const StateSnapshot&)>
        unseal_snapshot;
    // A node's X25519 public key, or nothing when unknown.
    std::function<std::optional<identity::X25519Public>(std::uint64_t node)> target_key;
};

// Host notifications and the readiness check; each optional. Exceptions from them are
// swallowed (a throwing readiness check counts as "not ready").
struct MigrationHooks {
    std::function<void(std::uint64_t daemon_origin)> on_restored;
    // On the source, once the daemon has left its registry for the target.
    std::function<void(std::uint64_t daemon_origin)> on_cutover;
    std::function<bool(std::uint64_t daemon_origin)> is_ready;
    std::function<void(std::uint64_t daemon_origin, const MigrationFailureReason&)> on_failure;
    // Events this node held for a migration that failed and that found no daemon here to take
    // them (the daemon lives on another node, or this source had already cut over); the host
    // delivers them where the daemon is.
    std::function<void(std::uint64_t daemon_origin, std::vector<CausalEvent> events)> on_returned;
};

struct MigrationReply {
    std::vector<std::uint8_t> bytes;  // one encoded migration message
    std::uint64_t to = 0;             // destination node id
    friend bool operator==(const MigrationReply&, const MigrationReply&) = default;
};
using MigrationReplies = std::vector<MigrationReply>;
using HandlerResult = std::expected<MigrationReplies, MigrationError>;

class MigrationSubprotocolHandler {
public:
    MigrationSubprotocolHandler(std::uint64_t local_node_id, std::shared_ptr<MigrationOrchestrator> orchestrator,
                                std::shared_ptr<MigrationSourceHandler> source,
                                std::shared_ptr<MigrationTargetHandler> target,
                                std::optional<IdentityTransport> identity_transport = std::nullopt,
                                MigrationHooks hooks = {});

    // `from` is the sender's node id (the own id for replies fed back). Errors mean nothing
    // is to be sent. Never throws: host code that throws becomes an error or a failure reply.
    HandlerResult handle_message(std::span<const std::uint8_t> bytes, std::uint64_t from);

    // The target side of one SnapshotReady; failures are answered to `to`.
    HandlerResult restore_on_target(std::uint64_t daemon_origin, Bytes snapshot_bytes, std::uint64_t seq_through,
                                    std::uint32_t chunk_index, std::uint32_t total_chunks, std::uint64_t to);
    // Forgets the daemon's reassembly and target state and answers MigrationFailed to `to`.
    HandlerResult fail_migration_with_reason(std::uint64_t daemon_origin, std::uint64_t to,
                                             MigrationFailureReason reason);
    HandlerResult fail_migration(std::uint64_t daemon_origin, std::uint64_t to, std::string text);

    // A role that has neither heard of a migration nor seen a peer take in what it sends for it
    // for this long fails it (see expire).
    static constexpr std::chrono::nanoseconds kDefaultProgressDeadline = std::chrono::seconds(10);
    // May be called while the node's heartbeat runs expire() on another thread.
    void set_progress_deadline(std::chrono::nanoseconds deadline) {
        deadline_ns_.store(deadline.count() > 0 ? deadline.count() : 1, std::memory_order_relaxed);
    }

    // Fails every migration with a role here that has made no progress for the deadline: no
    // message for it handled and no pending snapshot chunk, and no call of `moving` (if given)
    // that said of one of its peers that messages to it were being taken in. Each fails as if this
    // node had received MigrationFailed: the daemon stays on (or goes back to) its source with
    // the events held for it, records and reassembly go, and the replies tell every other
    // node of the migration. `now_ns` is monotonic. `moving` is called with no record lock held
    // (the mesh's form of it takes the migration port's locks).
    HandlerResult expire(std::uint64_t now_ns, const std::function<bool(std::uint64_t node)>& moving = {});

    // Caps over every daemon's snapshot reassembly on this node.
    void set_reassembly_limits(ReassemblyLimits limits) { reassemblers_.set_limits(limits); }
    const ReassemblerSet& reassemblers() const noexcept { return reassemblers_; }

    std::uint64_t local_node_id() const noexcept { return local_; }
    MigrationOrchestrator& orchestrator() noexcept { return *orchestrator_; }
    MigrationSourceHandler& source() noexcept { return *source_; }
    MigrationTargetHandler& target() noexcept { return *target_; }

private:
    HandlerResult on(msg::TakeSnapshot& m, std::uint64_t from);
    HandlerResult on(msg::SnapshotReady& m, std::uint64_t from);
    HandlerResult on(msg::RestoreComplete& m, std::uint64_t from);
    HandlerResult on(msg::ReplayComplete& m, std::uint64_t from);
    HandlerResult on(msg::CutoverNotify& m, std::uint64_t from);
    HandlerResult on(msg::CleanupComplete& m, std::uint64_t from);
    HandlerResult on(msg::MigrationFailed& m, std::uint64_t from);
    HandlerResult on(msg::BufferedEvents& m, std::uint64_t from);
    HandlerResult on(msg::ActivateTarget& m, std::uint64_t from);
    HandlerResult on(msg::ActivateAck& m, std::uint64_t from);

    // restore_on_target with the orchestrator the target record names; when that is this
    // node, failures are answered to it as well as to `to`.
    HandlerResult restore_as(std::uint64_t daemon_origin, Bytes snapshot_bytes, std::uint64_t seq_through,
                             std::uint32_t chunk_index, std::uint32_t total_chunks, std::uint64_t to,
                             std::uint64_t orchestrator);
    HandlerResult fail_as(std::uint64_t daemon_origin, std::uint64_t to, std::uint64_t orchestrator,
                          MigrationFailureReason reason);

    // The roles of this node in a daemon's migration that a failure reported by `from` ends:
    // those whose record names `from` as another node of the migration (every role when `from`
    // is this node), with the other nodes those records name.
    struct Involvement {
        bool known = false;  // some role here has a record of the daemon
        bool orchestrator = false, source = false, target = false, reassembly = false;
        std::set<std::uint64_t> peers;
        bool acting() const { return orchestrator || source || target || reassembly; }
    };
    Involvement involvement(std::uint64_t daemon_origin, std::uint64_t from);
    // Ends those roles, gives held events back to the daemon (or to on_returned), and answers
    // MigrationFailed to every peer of the migration but `except` when `tell_peers`. A target
    // whose source has let the daemon go keeps it rather than lose it.
    HandlerResult abandon(std::uint64_t daemon_origin, const Involvement& roles, const MigrationFailureReason& reason,
                          bool tell_peers, std::uint64_t except);
    // Ends the source record, its events back to the daemon (or to on_returned).
    void abort_source(std::uint64_t daemon_origin);
    void return_events(std::uint64_t daemon_origin, std::vector<CausalEvent> events);

    std::uint64_t local_;
    std::shared_ptr<MigrationOrchestrator> orchestrator_;
    std::shared_ptr<MigrationSourceHandler> source_;
    std::shared_ptr<MigrationTargetHandler> target_;
    std::optional<IdentityTransport> identity_;
    MigrationHooks hooks_;
    ReassemblerSet reassemblers_;
    std::atomic<std::int64_t> deadline_ns_{kDefaultProgressDeadline.count()};
};

}  // namespace kiv::compute
