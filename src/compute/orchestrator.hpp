#pragma once
// The orchestrator role: the node that directs a migration between a source and a target.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "compute/daemon_registry.hpp"
#include "compute/message.hpp"
#include "compute/migration_error.hpp"
#include "compute/record_map.hpp"
#include "compute/source.hpp"

namespace kiv::compute {

struct MigrationState {
    std::vector<CausalEvent> buffered_events;  // filled by the host program, sent at RestoreComplete
    // What RestoreComplete handed the target: kept until the migration ends, so that one failing
    // before the source's cutover still gives them back to the daemon on its source.
    std::vector<CausalEvent> handed_to_target;
    bool buffer_taken = false;  // RestoreComplete took the buffer: buffer_event refuses from then on
    std::uint64_t last_progress = 0;  // monotonic ns of the record's creation or its last message
    std::optional<StateSnapshot> snapshot;     // the last single-chunk snapshot seen in Snapshot
    std::uint64_t daemon_origin = 0;
    std::uint64_t source_node = 0;
    std::uint64_t target_node = 0;
    MigrationPhase phase = MigrationPhase::Snapshot;
    CausalLink handoff_link;
    std::uint64_t replayed_through = 0;
};

class MigrationOrchestrator {
public:
    MigrationOrchestrator(std::shared_ptr<DaemonRegistry> registry,
                          std::shared_ptr<MigrationSourceHandler> own_source = nullptr)
        : registry_(std::move(registry)), own_source_(std::move(own_source)) {}

    const std::shared_ptr<DaemonRegistry>& registry() const noexcept { return registry_; }
    const std::shared_ptr<MigrationSourceHandler>& own_source() const noexcept { return own_source_; }
    RecordMap<MigrationState>& records() noexcept { return records_; }

    // For the host program: a record in phase Snapshot; false when the daemon already has one.
    bool begin(std::uint64_t daemon_origin, std::uint64_t source_node, std::uint64_t target_node);
    // For the host program: an event to hand the target after its restore. False when the daemon
    // is not migrating under this orchestrator, or when the target's restore has already taken
    // what was held (RestoreComplete): the event was not kept, and the host delivers it
    // elsewhere, in practice to the source (MigrationSourceHandler::buffer_event), which hands
    // its events to the target at cutover, after these. An event accepted here reaches the
    // target, or, when the migration fails, the daemon on its source (or the on_returned hook).
    bool buffer_event(std::uint64_t daemon_origin, CausalEvent event);
    std::optional<MigrationPhase> phase(std::uint64_t daemon_origin);

    // A chunk from the source: the SnapshotReady to forward to the target.
    std::expected<msg::SnapshotReady, MigrationError> on_snapshot_ready(std::uint64_t daemon_origin,
                                                                       Bytes snapshot_bytes,
                                                                       std::uint64_t seq_through,
                                                                       std::uint32_t chunk_index,
                                                                       std::uint32_t total_chunks);

private:
    std::shared_ptr<DaemonRegistry> registry_;
    std::shared_ptr<MigrationSourceHandler> own_source_;
    RecordMap<MigrationState> records_;
};

// "snapshot origin {:#x} does not match daemon {:#x}"
MigrationError origin_mismatch(std::uint64_t computed, std::uint64_t daemon_origin);

}  // namespace kiv::compute
