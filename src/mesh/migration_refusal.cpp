/*
 * Screens a raw message in stages, kind first, then length, then header consistency, and yields
 * its daemon origin only if all pass; that origin is what the encoder puts into the fixed-size
 * refusal.
 */
#include "mesh/migration_refusal.hpp"

#include <algorithm>

#include "mesh/migration_envelope.hpp"
#include "util/little_endian.hpp"

namespace kiv::mesh {

std::optional<std::uint64_t> refusable_migration_origin(std::span<const std::uint8_t> m) noexcept {
    const auto prefix = read_migration_prefix(m);
    if (!prefix) return std::nullopt;
    if (prefix->is(MigrationKind::TakeSnapshot)) {
        if (m.size() < migration_min_size(MigrationKind::TakeSnapshot)) return std::nullopt;
        return prefix->daemon_origin;
    }
    // The length test must precede the header read and the subtraction below, which would wrap to
    // a huge unsigned payload length on a shorter message.
    if (!prefix->is(MigrationKind::SnapshotReady) || m.size() < kSnapshotReadyHeaderSize) return std::nullopt;
    const auto header = read_snapshot_ready_header(m);
    if (snapshot_ready_fault(header, m.size() - kSnapshotReadyHeaderSize) != SnapshotReadyFault::None) return std::nullopt;
    return prefix->daemon_origin;
}

std::array<std::uint8_t, kMigrationUnsupportedSize> encode_migration_unsupported(std::uint64_t daemon_origin) noexcept {
    std::array<std::uint8_t, kMigrationUnsupportedSize> out{};
    const auto prefix = migration_prefix(MigrationKind::MigrationFailed, daemon_origin);
    std::copy(prefix.begin(), prefix.end(), out.begin());
    // The reason code follows the prefix directly, as two bytes, low byte first.
    le::put_u16(out.data() + kMigrationPrefixSize, static_cast<std::uint16_t>(MigrationFailureCode::MigrationUnsupported));
    return out;
}

}  // namespace kiv::mesh
