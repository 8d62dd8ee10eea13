#pragma once
// Splitting an encoded snapshot into SnapshotReady messages that each fit one packet.
#include <cstdint>
#include <expected>
#include <vector>

#include "compute/message.hpp"
#include "compute/migration_error.hpp"
#include "util/bytes.hpp"

namespace kiv::compute {

// The most bytes chunk_snapshot accepts: MAX_SNAPSHOT_CHUNK_SIZE pieces numbered in a u32.
inline constexpr std::uint64_t kMaxChunkableSnapshot = MAX_SNAPSHOT_CHUNK_SIZE * std::uint64_t{0xFFFFFFFF};

// How many chunks a snapshot of `len` bytes takes (at least one), or SnapshotTooLarge.
std::expected<std::uint32_t, MigrationError> chunk_count(std::uint64_t len);

// The chunks in index order; they share the snapshot's buffer.
std::expected<std::vector<msg::SnapshotReady>, MigrationError> chunk_snapshot(std::uint64_t daemon_origin,
                                                                             const Bytes& snapshot_bytes,
                                                                             std::uint64_t seq_through);

}  // namespace kiv::compute
