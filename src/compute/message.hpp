#pragma once
// The ten messages of the migration subprotocol and the reasons a migration fails.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "compute/causal.hpp"
#include "util/bytes.hpp"

namespace kiv::compute {

// Largest snapshot piece one SnapshotReady carries, and the most pieces one snapshot has.
inline constexpr std::size_t MAX_SNAPSHOT_CHUNK_SIZE = 7000;
inline constexpr std::uint32_t MAX_TOTAL_CHUNKS = 700000;
// Most events one BufferedEvents message may hold, and the wire size of the smallest one.
inline constexpr std::uint32_t MAX_BUFFERED_EVENTS = 1000000;
inline constexpr std::size_t MIN_EVENT_WIRE_SIZE = 44;

enum class FailureCode : std::uint16_t {
    NotReady = 0,
    FactoryNotFound = 1,
    MigrationUnsupported = 2,
    StateFailed = 3,
    ReservedNoPayload = 4,
    IdentityTransportFailed = 5,
    NotReadyTimeout = 6,
};

struct MigrationFailureReason {
    FailureCode code = FailureCode::NotReady;
    std::string message;       // StateFailed and IdentityTransportFailed
    std::uint8_t attempts = 0;  // NotReadyTimeout

    static MigrationFailureReason not_ready() { return {FailureCode::NotReady}; }
    static MigrationFailureReason factory_not_found() { return {FailureCode::FactoryNotFound}; }
    static MigrationFailureReason migration_unsupported() { return {FailureCode::MigrationUnsupported}; }
    static MigrationFailureReason state_failed(std::string text) { return {FailureCode::StateFailed, std::move(text)}; }
    static MigrationFailureReason reserved_no_payload() { return {FailureCode::ReservedNoPayload}; }
    static MigrationFailureReason identity_transport_failed(std::string text) {
        return {FailureCode::IdentityTransportFailed, std::move(text)};
    }
    static MigrationFailureReason not_ready_timeout(std::uint8_t attempts) {
        return {FailureCode::NotReadyTimeout, {}, attempts};
    }

    bool has_text() const noexcept {
        return code == FailureCode::StateFailed || code == FailureCode::IdentityTransportFailed;
    }

    friend bool operator==(const MigrationFailureReason&, const MigrationFailureReason&) = default;
};

namespace msg {

struct TakeSnapshot {
    std::uint64_t daemon_origin = 0;
    std::uint64_t target_node = 0;
    friend bool operator==(const TakeSnapshot&, const TakeSnapshot&) = default;
};
struct SnapshotReady {
    std::uint64_t daemon_origin = 0;
    std::uint64_t seq_through = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t total_chunks = 0;
    Bytes snapshot_bytes;
    friend bool operator==(const SnapshotReady&, const SnapshotReady&) = default;
};
struct RestoreComplete {
    std::uint64_t daemon_origin = 0;
    std::uint64_t seq_through = 0;
    friend bool operator==(const RestoreComplete&, const RestoreComplete&) = default;
};
struct ReplayComplete {
    std::uint64_t daemon_origin = 0;
    std::uint64_t replayed_through = 0;
    friend bool operator==(const ReplayComplete&, const ReplayComplete&) = default;
};
struct CutoverNotify {
    std::uint64_t daemon_origin = 0;
    std::uint64_t target_node = 0;
    friend bool operator==(const CutoverNotify&, const CutoverNotify&) = default;
};
struct CleanupComplete {
    std::uint64_t daemon_origin = 0;
    friend bool operator==(const CleanupComplete&, const CleanupComplete&) = default;
};
struct MigrationFailed {
    std::uint64_t daemon_origin = 0;
    MigrationFailureReason reason;
    friend bool operator==(const MigrationFailed&, const MigrationFailed&) = default;
};
struct BufferedEvents {
    std::uint64_t daemon_origin = 0;
    std::vector<CausalEvent> events;
    friend bool operator==(const BufferedEvents&, const BufferedEvents&) = default;
};
struct ActivateTarget {
    std::uint64_t daemon_origin = 0;
    friend bool operator==(const ActivateTarget&, const ActivateTarget&) = default;
};
struct ActivateAck {
    std::uint64_t daemon_origin = 0;
    std::uint64_t replayed_through = 0;
    friend bool operator==(const ActivateAck&, const ActivateAck&) = default;
};

}  // namespace msg

// The alternative's index is the message's type byte on the wire.
using MigrationMessage =
    std::variant<msg::TakeSnapshot, msg::SnapshotReady, msg::RestoreComplete, msg::ReplayComplete,
                 msg::CutoverNotify, msg::CleanupComplete, msg::MigrationFailed, msg::BufferedEvents,
                 msg::ActivateTarget, msg::ActivateAck>;

inline constexpr std::uint8_t kMessageKinds = std::variant_size_v<MigrationMessage>;
static_assert(kMessageKinds == 10);

// Every kind carries the daemon it concerns.
inline std::uint64_t daemon_origin_of(const MigrationMessage& m) noexcept {
    return std::visit([](const auto& k) { return k.daemon_origin; }, m);
}

}  // namespace kiv::compute
