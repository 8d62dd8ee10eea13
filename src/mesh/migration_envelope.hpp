#pragma once
// The migration envelope: what every migration message starts with (a one-byte kind, then the
// daemon it concerns as a u64 little-endian), the kind tags, and the few layouts the node reads or
// writes itself (a SnapshotReady's header, checked before the node refuses one; the MigrationFailed
// it refuses with). The codec of whole messages (compute/wire) is built on these definitions. They
// live here, with the mesh that carries the migration subprotocol, because the migration codec sits
// above the mesh and the mesh may not include from it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/little_endian.hpp"

namespace kiv::mesh {

// The type byte of a migration message.
enum class MigrationKind : std::uint8_t {
    TakeSnapshot = 0,
    SnapshotReady = 1,
    RestoreComplete = 2,
    ReplayComplete = 3,
    CutoverNotify = 4,
    CleanupComplete = 5,
    MigrationFailed = 6,
    BufferedEvents = 7,
    ActivateTarget = 8,
    ActivateAck = 9,
};
inline constexpr std::uint8_t kMigrationKinds = 10;

// The reason code of a MigrationFailed, a u16 after the prefix.
enum class MigrationFailureCode : std::uint16_t {
    NotReady = 0,
    FactoryNotFound = 1,
    MigrationUnsupported = 2,
    StateFailed = 3,
    ReservedNoPayload = 4,
    IdentityTransportFailed = 5,
    NotReadyTimeout = 6,
};

// The fewest bytes a message of each kind has; a SnapshotReady's is its header, before the chunk,
// a MigrationFailed's the prefix and the reason code.
inline constexpr std::array<std::size_t, kMigrationKinds> kMigrationMinSize = {17, 29, 17, 17, 17, 9, 11, 13, 9, 17};
constexpr std::size_t migration_min_size(MigrationKind kind) noexcept {
    return kMigrationMinSize[static_cast<std::uint8_t>(kind)];
}

// ---- the prefix: kind, then daemon origin ----

inline constexpr std::size_t kMigrationPrefixSize = 9;

struct MigrationPrefix {
    std::uint8_t kind = 0;  // as sent: a peer's byte may name no kind
    std::uint64_t daemon_origin = 0;

    bool is(MigrationKind k) const noexcept { return kind == static_cast<std::uint8_t>(k); }
    friend bool operator==(const MigrationPrefix&, const MigrationPrefix&) = default;
};

// None for a message shorter than the prefix.
inline std::optional<MigrationPrefix> read_migration_prefix(std::span<const std::uint8_t> message) noexcept {
    if (message.size() < kMigrationPrefixSize) return std::nullopt;
    return MigrationPrefix{message[0], le::get_u64(message.data() + 1)};
}

inline std::array<std::uint8_t, kMigrationPrefixSize> migration_prefix(MigrationKind kind,
                                                                        std::uint64_t daemon_origin) noexcept {
    std::array<std::uint8_t, kMigrationPrefixSize> out{};
    out[0] = static_cast<std::uint8_t>(kind);
    le::put_u64(out.data() + 1, daemon_origin);
    return out;
}

// ---- SnapshotReady: header, then the chunk ----

// Largest chunk one SnapshotReady carries, and the most chunks one snapshot has.
inline constexpr std::size_t kMaxSnapshotChunkSize = 7000;
inline constexpr std::uint32_t kMaxTotalChunks = 700000;

inline constexpr std::size_t kSnapshotReadyHeaderSize = 29;
static_assert(kSnapshotReadyHeaderSize == migration_min_size(MigrationKind::SnapshotReady));

struct SnapshotReadyHeader {
    std::uint64_t seq_through = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t total_chunks = 0;
    std::uint32_t chunk_len = 0;
};

// The header fields of a message at least kSnapshotReadyHeaderSize long.
inline SnapshotReadyHeader read_snapshot_ready_header(std::span<const std::uint8_t> message) noexcept {
    const std::uint8_t* d = message.data();
    return {le::get_u64(d + 9), le::get_u32(d + 17), le::get_u32(d + 21), le::get_u32(d + 25)};
}

enum class SnapshotReadyFault : std::uint8_t {
    None,
    NoChunks,
    TooManyChunks,
    ChunkIndexOutOfRange,
    ChunkTooLarge,
    TruncatedChunk,
};

// The first rule a SnapshotReady breaks, in the order its readers test them; `after_header` is the
// number of bytes that follow the header.
constexpr SnapshotReadyFault snapshot_ready_fault(const SnapshotReadyHeader& h, std::size_t after_header) noexcept {
    if (h.total_chunks == 0) return SnapshotReadyFault::NoChunks;
    if (h.total_chunks > kMaxTotalChunks) return SnapshotReadyFault::TooManyChunks;
    if (h.chunk_index >= h.total_chunks) return SnapshotReadyFault::ChunkIndexOutOfRange;
    if (h.chunk_len > kMaxSnapshotChunkSize) return SnapshotReadyFault::ChunkTooLarge;
    if (after_header < h.chunk_len) return SnapshotReadyFault::TruncatedChunk;
    return SnapshotReadyFault::None;
}

}  // namespace kiv::mesh
