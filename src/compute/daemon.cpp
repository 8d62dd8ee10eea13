/*
 * Renders a daemon error as one line of text: the three failures show their own text, the other
 * two the origin in hexadecimal, so 255 appears as 0xff.
 */
#include "compute/daemon.hpp"

#include <fmt/format.h>

namespace kiv::compute {

std::string DaemonError::display() const {
    switch (kind) {
        case DaemonErrorKind::ProcessFailed: return fmt::format("daemon process failed: {}", text);
        case DaemonErrorKind::SnapshotFailed: return fmt::format("snapshot failed: {}", text);
        case DaemonErrorKind::RestoreFailed: return fmt::format("restore failed: {}", text);
        case DaemonErrorKind::NotFound: return fmt::format("daemon not found: {:#x}", origin);
        case DaemonErrorKind::ConcurrentlyRemoved:
            return fmt::format("daemon {:#x} was swapped or unregistered concurrently; mutation did not land", origin);
    }
    // Reached only when kind holds a value outside the enumeration.
    return {};
}

}  // namespace kiv::compute
