#pragma once
// The target role: the node that takes a daemon over. It restores the daemon from its
// snapshot, replays the events buffered elsewhere in causal order, and keeps a record of
// completed migrations so a repeated activation can be answered again.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "compute/daemon_registry.hpp"
#include "compute/migration_error.hpp"
#include "compute/record_map.hpp"

namespace kiv::compute {

struct TargetMigrationState {
    std::uint64_t started_at = 0;     // monotonic ns
    std::uint64_t last_progress = 0;  // monotonic ns of the restore or the record's last message
    std::uint64_t daemon_origin = 0;
    std::uint64_t source_node = 0;  // the snapshot's sender or the recorded source; see admit_events_from
    std::uint64_t orchestrator_node = 0;
    std::uint64_t replayed_through = 0;          // sequence of the last event delivered
    std::map<std::uint64_t, CausalEvent> pending;  // by sequence, not yet delivered
    CausalLink last_link;
    MigrationPhase phase = MigrationPhase::Restore;
    bool source_let_go = false;  // the source's leftovers arrived: it no longer hosts the daemon
};

struct CompletedMigration {
    std::uint64_t orchestrator_node = 0;
    std::uint64_t source_node = 0;  // the live record's, so late leftovers are checked alike
    std::uint64_t replayed_through = 0;
    std::uint64_t completed_at = 0;  // monotonic ns
};

// Registered by the host program for a daemon this node is prepared to receive.
struct DaemonFactory {
    std::optional<identity::EntityKeypair> keypair;  // a pre-provisioned identity, possibly public-only
    std::function<std::unique_ptr<Daemon>()> make;
    HostSettings settings;
};

using FactoryMap = ShardedMap<std::uint64_t, std::shared_ptr<const DaemonFactory>>;

class MigrationTargetHandler {
public:
    explicit MigrationTargetHandler(std::shared_ptr<DaemonRegistry> registry,
                                    std::shared_ptr<FactoryMap> factories = std::make_shared<FactoryMap>())
        : registry_(std::move(registry)), factories_(std::move(factories)) {}

    const std::shared_ptr<DaemonRegistry>& registry() const noexcept { return registry_; }
    RecordMap<TargetMigrationState>& records() noexcept { return records_; }
    FactoryMap& factories() noexcept { return *factories_; }
    std::optional<CompletedMigration> completed(std::uint64_t daemon_origin) const {
        return completed_.get(daemon_origin);
    }

    // For the host program.
    void register_factory(std::uint64_t daemon_origin, DaemonFactory factory) {
        factories_->insert(daemon_origin, std::make_shared<const DaemonFactory>(std::move(factory)));
    }

    // Checks the snapshot against the daemon and the keypair, builds and registers the host,
    // then stores the target record.
    std::expected<void, MigrationError> restore_snapshot(const StateSnapshot& snapshot, std::uint64_t daemon_origin,
                                                         std::uint64_t source_node, std::uint64_t orchestrator_node,
                                                         identity::EntityKeypair keypair,
                                                         std::unique_ptr<Daemon> daemon, HostSettings settings);

    // Delivers the pending events that continue the record's sequence. Record lock held.
    static std::expected<void, MigrationError> drain_pending(const DaemonRegistry& registry,
                                                             TargetMigrationState& record);

    // Whether `from` may hand the target events of a daemon: only its orchestrator or its
    // source. A snapshot forwarded by a remote orchestrator does not name the source to this
    // node (`source` is then the orchestrator). The source sends its leftovers once, and only
    // after the orchestrator's events began the replay, so from then on the first other node
    // to send events is taken as the source and `source` becomes it.
    static bool admit_events_from(std::uint64_t from, std::uint64_t orchestrator, std::uint64_t& source,
                                  std::uint64_t local_node, bool replay_begun);

    // Leftover events that arrive after completion, from a node `admit_events_from` accepts:
    // those above the stored sequence, in order, up to the first gap. Nothing when the daemon
    // has no completed entry.
    std::optional<std::expected<void, MigrationError>> deliver_after_completion(std::uint64_t daemon_origin,
                                                                                std::uint64_t from,
                                                                                std::uint64_t local_node,
                                                                                std::vector<CausalEvent> events);

    std::expected<void, MigrationError> complete(std::uint64_t daemon_origin);
    void abort(std::uint64_t daemon_origin);
    std::optional<std::uint64_t> orchestrator_node(std::uint64_t daemon_origin);

private:
    std::shared_ptr<DaemonRegistry> registry_;
    std::shared_ptr<FactoryMap> factories_;
    RecordMap<TargetMigrationState> records_;
    ShardedMap<std::uint64_t, CompletedMigration> completed_;
    std::mutex after_completion_mu_;  // one late delivery at a time
};

}  // namespace kiv::compute
