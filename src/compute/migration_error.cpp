/*
 * Builds migration errors and renders them as text in two forms, a sentence from display() and a
 * constructor-like form from debug(). Each factory sets just the fields its kind uses, and both
 * renderers switch on the kind to read those same fields back, so a new kind needs a factory and a
 * case in each. Ids appear in hex in the sentence and in decimal in the other form.
 */
#include "compute/migration_error.hpp"

#include <fmt/format.h>

namespace kiv::compute {

std::string_view phase_name(MigrationPhase p) noexcept {
    switch (p) {
        case MigrationPhase::Snapshot: return "Snapshot";
        case MigrationPhase::Transfer: return "Transfer";
        case MigrationPhase::Restore: return "Restore";
        case MigrationPhase::Replay: return "Replay";
        case MigrationPhase::Cutover: return "Cutover";
        case MigrationPhase::Complete: return "Complete";
    }
    // Reached by a value that is no enumerator, such as 6 cast to the type. Every result is a
    // string literal, so the view never dangles.
    return "Unknown";
}

MigrationError MigrationError::daemon_not_found(std::uint64_t origin) {
    return {.kind = MigrationErrorKind::DaemonNotFound, .daemon = origin};
}
// The node id travels in the daemon field, which display() words as a node for this kind.
MigrationError MigrationError::target_unavailable(std::uint64_t node) {
    return {.kind = MigrationErrorKind::TargetUnavailable, .daemon = node};
}
MigrationError MigrationError::no_target_available() { return {.kind = MigrationErrorKind::NoTargetAvailable}; }
MigrationError MigrationError::state_failed(std::string text) {
    return {.kind = MigrationErrorKind::StateFailed, .text = std::move(text)};
}
MigrationError MigrationError::already_migrating(std::uint64_t origin) {
    return {.kind = MigrationErrorKind::AlreadyMigrating, .daemon = origin};
}
MigrationError MigrationError::wrong_phase(MigrationPhase expected, MigrationPhase got) {
    return {.kind = MigrationErrorKind::WrongPhase, .expected = expected, .got = got};
}
MigrationError MigrationError::snapshot_too_large(std::uint64_t size, std::uint64_t max) {
    return {.kind = MigrationErrorKind::SnapshotTooLarge, .size = size, .max = max};
}

// Has no kind of its own: callers see StateFailed and can tell it from other state failures by the
// text alone, such as "unexpected sender 0x7 for daemon 0x2a".
MigrationError unexpected_sender(std::uint64_t from, std::uint64_t daemon_origin) {
    return MigrationError::state_failed(
        fmt::format("unexpected sender {:#x} for daemon {:#x}", from, daemon_origin));
}

std::string MigrationError::display() const {
    switch (kind) {
        case MigrationErrorKind::DaemonNotFound: return fmt::format("daemon {:#x} not found", daemon);
        case MigrationErrorKind::TargetUnavailable: return fmt::format("target node {:#x} unavailable", daemon);
        case MigrationErrorKind::NoTargetAvailable:
            return "no candidate node satisfies the daemon's capability requirements";
        case MigrationErrorKind::StateFailed: return fmt::format("state operation failed: {}", text);
        case MigrationErrorKind::AlreadyMigrating: return fmt::format("daemon {:#x} already migrating", daemon);
        case MigrationErrorKind::WrongPhase:
            return fmt::format("wrong migration phase: expected {}, got {}", phase_name(expected), phase_name(got));
        case MigrationErrorKind::SnapshotTooLarge:
            return fmt::format("snapshot too large: {} bytes exceeds max {} bytes", size, max);
    }
    return {};
}

std::string MigrationError::debug() const {
    switch (kind) {
        case MigrationErrorKind::DaemonNotFound: return fmt::format("DaemonNotFound({})", daemon);
        case MigrationErrorKind::TargetUnavailable: return fmt::format("TargetUnavailable({})", daemon);
        case MigrationErrorKind::NoTargetAvailable: return "NoTargetAvailable";
        // Quoting keeps a quote or line break inside the text from looking like the end of the
        // value.
        case MigrationErrorKind::StateFailed: return fmt::format("StateFailed({})", quoted_debug(text));
        case MigrationErrorKind::AlreadyMigrating: return fmt::format("AlreadyMigrating({})", daemon);
        case MigrationErrorKind::WrongPhase:
            // Doubled braces are fmt's way to print a single literal brace.
            return fmt::format("WrongPhase {{ expected: {}, got: {} }}", phase_name(expected), phase_name(got));
        case MigrationErrorKind::SnapshotTooLarge:
            return fmt::format("SnapshotTooLarge {{ size: {}, max: {} }}", size, max);
    }
    return {};
}

std::string quoted_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Must be unsigned: where char is signed, a byte such as 0xC3 would be negative and pass
        // the control-character test below.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            // continue moves on to the next byte; a break would leave just the switch, and the
            // character would be written a second time below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            // U+0080..U+009F, the second block of control characters.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            // Other bytes pass unchanged, which keeps longer UTF-8 sequences whole.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace kiv::compute
