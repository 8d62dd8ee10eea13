/*
 * Cuts an encoded snapshot into numbered messages. The count is settled first, so an oversized
 * snapshot fails before any message is built, and each message repeats the total.
 */
#include "compute/chunking.hpp"

namespace kiv::compute {

std::expected<std::uint32_t, MigrationError> chunk_count(std::uint64_t len) {
    if (len > kMaxChunkableSnapshot) return std::unexpected(MigrationError::snapshot_too_large(len, kMaxChunkableSnapshot));
    // Covers length 0 as well, which still yields one message, with an empty piece.
    if (len <= MAX_SNAPSHOT_CHUNK_SIZE) return 1;
    // Rounds up: one byte over a full chunk gives 2. The limit tested above makes the result fit
    // in a u32.
    return static_cast<std::uint32_t>((len + MAX_SNAPSHOT_CHUNK_SIZE - 1) / MAX_SNAPSHOT_CHUNK_SIZE);
}

std::expected<std::vector<msg::SnapshotReady>, MigrationError> chunk_snapshot(std::uint64_t daemon_origin,
                                                                             const Bytes& snapshot_bytes,
                                                                             std::uint64_t seq_through) {
    auto count = chunk_count(snapshot_bytes.size());
    if (!count) return std::unexpected(std::move(count.error()));
    std::vector<msg::SnapshotReady> out;
    out.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        out.push_back(msg::SnapshotReady{
            .daemon_origin = daemon_origin,
            .seq_through = seq_through,
            .chunk_index = i,
            .total_chunks = *count,
            .snapshot_bytes = snapshot_bytes.slice(std::size_t{i} * MAX_SNAPSHOT_CHUNK_SIZE, MAX_SNAPSHOT_CHUNK_SIZE),
        });
    }
    return out;
}

}  // namespace kiv::compute
