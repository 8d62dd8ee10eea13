#pragma once
// What a node without a migration handler says to a migration: a TakeSnapshot or SnapshotReady is
// answered with MigrationFailed (reason MigrationUnsupported) for the same daemon; nothing else is
// answered. The migration codec itself lives above the mesh, so the few layouts needed here are
// read and written directly, with the codec's own acceptance rules for the two kinds.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kiv::mesh {

inline constexpr std::size_t kMigrationUnsupportedSize = 11;

// The daemon origin of a message that decodes as TakeSnapshot or SnapshotReady; none for
// anything else, malformed input included.
std::optional<std::uint64_t> refusable_migration_origin(std::span<const std::uint8_t> message) noexcept;

// MigrationFailed { daemon_origin, MigrationUnsupported } in its wire form.
std::array<std::uint8_t, kMigrationUnsupportedSize> encode_migration_unsupported(std::uint64_t daemon_origin) noexcept;

}  // namespace kiv::mesh
