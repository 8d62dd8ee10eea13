#include "mesh/migration_refusal.hpp"

#include "transport/packet.hpp"

namespace kiv::mesh {
namespace {

using transport::get_u32;
using transport::get_u64;

constexpr std::uint8_t kTakeSnapshot = 0;
constexpr std::uint8_t kSnapshotReady = 1;
constexpr std::uint8_t kMigrationFailed = 6;
constexpr std::uint16_t kReasonMigrationUnsupported = 2;

constexpr std::size_t kTakeSnapshotSize = 17;
constexpr std::size_t kSnapshotReadyHeader = 29;
constexpr std::uint32_t kMaxTotalChunks = 700000;
constexpr std::uint32_t kMaxChunkSize = 7000;

}  // namespace

std::optional<std::uint64_t> refusable_migration_origin(std::span<const std::uint8_t> m) noexcept {
    if (m.empty()) return std::nullopt;
    const std::uint8_t* d = m.data();
    if (d[0] == kTakeSnapshot) {
        if (m.size() < kTakeSnapshotSize) return std::nullopt;
        return get_u64(d + 1);
    }
    if (d[0] != kSnapshotReady || m.size() < kSnapshotReadyHeader) return std::nullopt;
    const std::uint32_t chunk_index = get_u32(d + 17);
    const std::uint32_t total_chunks = get_u32(d + 21);
    const std::uint32_t len = get_u32(d + 25);
    if (total_chunks == 0 || total_chunks > kMaxTotalChunks || chunk_index >= total_chunks) return std::nullopt;
    if (len > kMaxChunkSize || m.size() - kSnapshotReadyHeader < len) return std::nullopt;
    return get_u64(d + 1);
}

std::array<std::uint8_t, kMigrationUnsupportedSize> encode_migration_unsupported(std::uint64_t daemon_origin) noexcept {
    std::array<std::uint8_t, kMigrationUnsupportedSize> out{};
    out[0] = kMigrationFailed;
    transport::put_u64(out.data() + 1, daemon_origin);
    transport::put_u16(out.data() + 9, kReasonMigrationUnsupported);
    return out;
}

}  // namespace kiv::mesh
