#pragma once
// A daemon: a stateful event processor supplied by the host program, and its errors.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "compute/causal.hpp"
#include "util/bytes.hpp"

namespace kiv::compute {

enum class DaemonErrorKind { ProcessFailed, SnapshotFailed, RestoreFailed, NotFound, ConcurrentlyRemoved };

struct DaemonError {
    DaemonErrorKind kind = DaemonErrorKind::ProcessFailed;
    std::string text;           // the three failures
    std::uint64_t origin = 0;   // NotFound, ConcurrentlyRemoved

    static DaemonError process_failed(std::string t) { return {DaemonErrorKind::ProcessFailed, std::move(t)}; }
    static DaemonError snapshot_failed(std::string t) { return {DaemonErrorKind::SnapshotFailed, std::move(t)}; }
    static DaemonError restore_failed(std::string t) { return {DaemonErrorKind::RestoreFailed, std::move(t)}; }
    static DaemonError not_found(std::uint64_t o) { return {DaemonErrorKind::NotFound, {}, o}; }
    static DaemonError concurrently_removed(std::uint64_t o) { return {DaemonErrorKind::ConcurrentlyRemoved, {}, o}; }

    std::string display() const;
    friend bool operator==(const DaemonError&, const DaemonError&) = default;
};

// Implemented by the host program. The library calls a daemon only under its host's lock,
// so one daemon never sees two calls at once. Exceptions are caught by the caller and
// reported as the matching DaemonError.
class Daemon {
public:
    virtual ~Daemon() = default;
    // The outputs of one event, in order (possibly none).
    virtual std::expected<std::vector<Bytes>, DaemonError> process(const CausalEvent& event) = 0;
    // The daemon's state, or nothing when it is stateless or cannot snapshot.
    virtual std::optional<Bytes> snapshot() = 0;
    // Loads state produced by snapshot().
    virtual std::expected<void, DaemonError> restore(const Bytes& state) = 0;
};

}  // namespace kiv::compute
