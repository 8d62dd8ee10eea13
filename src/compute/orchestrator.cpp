/*
 * Keeps one record per migrating daemon for the node that directs the move. begin() must come
 * first: without its record, events and chunks are refused. on_snapshot_ready() then advances the
 * record from Snapshot to Transfer and returns the chunk to forward.
 */
#include "compute/orchestrator.hpp"

#include <fmt/format.h>

#include "util/clock.hpp"

namespace kiv::compute {

MigrationError origin_mismatch(std::uint64_t computed, std::uint64_t daemon_origin) {
    return MigrationError::state_failed(
        fmt::format("snapshot origin {:#x} does not match daemon {:#x}", computed, daemon_origin));
}

bool MigrationOrchestrator::begin(std::uint64_t daemon_origin, std::uint64_t source_node, std::uint64_t target_node) {
    MigrationState s;
    s.daemon_origin = daemon_origin;
    s.source_node = source_node;
    s.target_node = target_node;
    s.last_progress = clock::mono_ns();
    return records_.put_if_absent(daemon_origin, std::move(s));
}

bool MigrationOrchestrator::buffer_event(std::uint64_t daemon_origin, CausalEvent event) {
    // No record and a buffer already taken both come out as false.
    return records_
        .with(daemon_origin,
              [&](MigrationState& s) {
                  if (s.buffer_taken) return false;
                  s.buffered_events.push_back(std::move(event));
                  return true;
              })
        .value_or(false);
}

std::optional<MigrationPhase> MigrationOrchestrator::phase(std::uint64_t daemon_origin) {
    return records_.with(daemon_origin, [](MigrationState& s) { return s.phase; });
}

std::expected<msg::SnapshotReady, MigrationError> MigrationOrchestrator::on_snapshot_ready(
    std::uint64_t daemon_origin, Bytes snapshot_bytes, std::uint64_t seq_through, std::uint32_t chunk_index,
    std::uint32_t total_chunks) {
    // The result has two layers: an empty outer one means no record, an inner error means the
    // chunk was refused.
    auto res = records_.with(daemon_origin, [&](MigrationState& s) -> std::expected<void, MigrationError> {
        if (chunk_index == 0 && total_chunks == 1) {
            auto parsed = StateSnapshot::from_bytes(snapshot_bytes);
            if (!parsed) return std::unexpected(MigrationError::state_failed("failed to parse snapshot bytes"));
            // A whole snapshot is parsed in any phase, but its origin is checked and its content
            // stored just in Snapshot; a later repeat is simply forwarded.
            if (s.phase == MigrationPhase::Snapshot) {
                const std::uint64_t computed = parsed->entity_id.origin_hash();
                if (computed != s.daemon_origin) return std::unexpected(origin_mismatch(computed, s.daemon_origin));
                s.snapshot = std::move(*parsed);
                s.phase = MigrationPhase::Transfer;
            }
        } else if (s.phase == MigrationPhase::Snapshot) {
            // The first piece to arrive of several, whatever its index, advances the phase; pieces
            // are not parsed here.
            s.phase = MigrationPhase::Transfer;
        }
        // Refused chunks return before this line, so they do not count as progress.
        s.last_progress = clock::mono_ns();
        return {};
    });
    if (!res) return std::unexpected(MigrationError::daemon_not_found(daemon_origin));
    if (!*res) return std::unexpected(std::move(res->error()));
    return msg::SnapshotReady{daemon_origin, seq_through, chunk_index, total_chunks, std::move(snapshot_bytes)};
}

}  // namespace kiv::compute
