#pragma once
// What a node without a migration handler says to a migration: a TakeSnapshot or SnapshotReady is
// answered with MigrationFailed (reason MigrationUnsupported) for the same daemon; nothing else is
// answered. It reads the two kinds by the envelope's layouts and acceptance rules, the same ones
// the migration codec decodes them by.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "mesh/migration_envelope.hpp"

namespace kiv::mesh {

// The prefix and the reason code: MigrationUnsupported carries nothing more.
inline constexpr std::size_t kMigrationUnsupportedSize = migration_min_size(MigrationKind::MigrationFailed);

// The daemon origin of a message that decodes as TakeSnapshot or SnapshotReady; none for
// anything else, malformed input included.
std::optional<std::uint64_t> refusable_migration_origin(std::span<const std::uint8_t> message) noexcept;

// MigrationFailed { daemon_origin, MigrationUnsupported } in its wire form.
std::array<std::uint8_t, kMigrationUnsupportedSize> encode_migration_unsupported(std::uint64_t daemon_origin) noexcept;

}  // namespace kiv::mesh
