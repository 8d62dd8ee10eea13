#pragma once
// The single entry point of daemon migration on a node: decodes one migration message, acts
// on it in the role it implies (orchestrator, source or target) and returns the messages to
// send, each with its destination node.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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
    std::function<void(std::uint64_t daemon_origin)> on_cutover;
    std::function<bool(std::uint64_t daemon_origin)> is_ready;
    std::function<void(std::uint64_t daemon_origin, const MigrationFailureReason&)> on_failure;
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

    std::uint64_t local_;
    std::shared_ptr<MigrationOrchestrator> orchestrator_;
    std::shared_ptr<MigrationSourceHandler> source_;
    std::shared_ptr<MigrationTargetHandler> target_;
    std::optional<IdentityTransport> identity_;
    MigrationHooks hooks_;
    ReassemblerSet reassemblers_;
};

}  // namespace kiv::compute
