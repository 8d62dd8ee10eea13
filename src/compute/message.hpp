/*
 * Defines the values a migration message is held in and the variant that carries any one of them.
 * The position of each alternative doubles as its number on the wire, so the assertions after the
 * variant tie every position to the mesh envelope's kind constants and stop the build when the two
 * disagree. kind_of and daemon_origin_of read a message's kind and daemon without the caller
 * knowing which alternative it holds. A failure reason is one flat struct whose code decides which
 * of the other fields counts.
 */
#pragma once
// The ten messages of the migration subprotocol and the reasons a migration fails.
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "compute/causal.hpp"
#include "mesh/migration_envelope.hpp"
#include "util/bytes.hpp"

namespace kiv::compute {

// Largest snapshot piece one SnapshotReady carries, and the most pieces one snapshot has.
inline constexpr std::size_t MAX_SNAPSHOT_CHUNK_SIZE = mesh::kMaxSnapshotChunkSize;
// With the chunk size this bounds a whole snapshot at MAX_SNAPSHOT_CHUNK_SIZE times
// MAX_TOTAL_CHUNKS bytes.
inline constexpr std::uint32_t MAX_TOTAL_CHUNKS = mesh::kMaxTotalChunks;
// Most events one BufferedEvents message may hold, and the wire size of the smallest one.
inline constexpr std::uint32_t MAX_BUFFERED_EVENTS = 1000000;
// At this minimum, the 1,000,000 events of a full BufferedEvents take at least 44,000,000 bytes.
inline constexpr std::size_t MIN_EVENT_WIRE_SIZE = 44;

// The reason codes travel in MigrationFailed, which the mesh node writes itself when it has no
// handler: the envelope defines them.
using FailureCode = mesh::MigrationFailureCode;

// Equality compares all three fields, even those the code does not use. The factories leave unused
// fields at their defaults, so two reasons built the same way compare equal.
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
    // The empty braces fill message so that attempts lands in the third field. Being 8 bits wide,
    // it counts to 255 at most.
    static MigrationFailureReason not_ready_timeout(std::uint8_t attempts) {
        return {FailureCode::NotReadyTimeout, {}, attempts};
    }

    // Goes by the code, not by the content: StateFailed with an empty message still has text, and
    // a message set under another code does not count.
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
// Pieces count from 0, so a snapshot sent whole has chunk_index 0 and total_chunks 1.
// on_snapshot_ready fills this struct by position: swapping two members of the same type would
// still compile but put the values in the wrong fields.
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

// The alternative's index is the message's type byte on the wire (the envelope's kind tag).
using MigrationMessage =
    std::variant<msg::TakeSnapshot, msg::SnapshotReady, msg::RestoreComplete, msg::ReplayComplete,
                 msg::CutoverNotify, msg::CleanupComplete, msg::MigrationFailed, msg::BufferedEvents,
                 msg::ActivateTarget, msg::ActivateAck>;

// Ten alternatives give the kinds 0 to 9. Adding a message here without raising the mesh's count
// fails the next assertion.
inline constexpr std::uint8_t kMessageKinds = std::variant_size_v<MigrationMessage>;
static_assert(kMessageKinds == mesh::kMigrationKinds);

// Finds the message struct of a kind at compile time; a kind numbered past the last alternative
// does not compile.
template <mesh::MigrationKind K>
using MessageOf = std::variant_alternative_t<static_cast<std::size_t>(K), MigrationMessage>;
// The count alone would not notice two alternatives changing places, which would give both the
// wrong type byte, so each position is checked by itself.
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::TakeSnapshot>, msg::TakeSnapshot>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::SnapshotReady>, msg::SnapshotReady>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::RestoreComplete>, msg::RestoreComplete>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::ReplayComplete>, msg::ReplayComplete>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::CutoverNotify>, msg::CutoverNotify>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::CleanupComplete>, msg::CleanupComplete>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::MigrationFailed>, msg::MigrationFailed>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::BufferedEvents>, msg::BufferedEvents>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::ActivateTarget>, msg::ActivateTarget>);
static_assert(std::is_same_v<MessageOf<mesh::MigrationKind::ActivateAck>, msg::ActivateAck>);

inline mesh::MigrationKind kind_of(const MigrationMessage& m) noexcept {
    return static_cast<mesh::MigrationKind>(m.index());
}

// Every kind carries the daemon it concerns.
inline std::uint64_t daemon_origin_of(const MigrationMessage& m) noexcept {
    // A new message type without a daemon_origin member fails to compile here. The variant must
    // hold a value: std::visit throws on a valueless one, and under noexcept that ends the
    // program.
    return std::visit([](const auto& k) { return k.daemon_origin; }, m);
}

}  // namespace kiv::compute
