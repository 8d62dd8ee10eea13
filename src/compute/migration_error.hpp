#pragma once
// The error type of daemon migration and the phases a migration passes through.
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::compute {

enum class MigrationPhase : std::uint8_t {
    Snapshot = 0,
    Transfer = 1,
    Restore = 2,
    Replay = 3,
    Cutover = 4,
    Complete = 5,
};

std::string_view phase_name(MigrationPhase p) noexcept;

enum class MigrationErrorKind {
    DaemonNotFound,
    TargetUnavailable,
    NoTargetAvailable,
    StateFailed,
    AlreadyMigrating,
    WrongPhase,
    SnapshotTooLarge,
};

struct MigrationError {
    MigrationErrorKind kind = MigrationErrorKind::StateFailed;
    std::uint64_t daemon = 0;  // DaemonNotFound, TargetUnavailable (the node), AlreadyMigrating
    std::uint64_t size = 0;    // SnapshotTooLarge
    std::uint64_t max = 0;     // SnapshotTooLarge
    MigrationPhase expected = MigrationPhase::Snapshot;  // WrongPhase
    MigrationPhase got = MigrationPhase::Snapshot;       // WrongPhase
    std::string text;                                    // StateFailed

    static MigrationError daemon_not_found(std::uint64_t origin);
    static MigrationError target_unavailable(std::uint64_t node);
    static MigrationError no_target_available();
    static MigrationError state_failed(std::string text);
    static MigrationError already_migrating(std::uint64_t origin);
    static MigrationError wrong_phase(MigrationPhase expected, MigrationPhase got);
    static MigrationError snapshot_too_large(std::uint64_t size, std::uint64_t max);

    // "daemon 0x2a not found", "state operation failed: ..." and so on.
    std::string display() const;
    // The form peers see inside failure texts: DaemonNotFound(42), StateFailed("a\"b"),
    // WrongPhase { expected: Snapshot, got: Replay }, SnapshotTooLarge { size: 1, max: 2 }.
    std::string debug() const;

    friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

// A message about the daemon's migration from a node that has no part in it.
MigrationError unexpected_sender(std::uint64_t from, std::uint64_t daemon_origin);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_debug(std::string_view text);

}  // namespace kiv::compute
