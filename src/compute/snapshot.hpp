#pragma once
// The portable form of one hosted daemon and its "CDS1" byte format: identity, place
// in the causal chain, the daemon's own state bytes, its subscription bindings and,
// optionally, its seed sealed to one target node.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compute/causal.hpp"
#include "identity/entity.hpp"
#include "identity/envelope.hpp"
#include "util/bytes.hpp"

namespace kiv::compute {

struct SnapshotError {
    std::uint64_t state_len = 0;
    std::uint64_t bindings_len = 0;
    std::string display() const;
    friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

struct StateSnapshot {
    static constexpr std::uint8_t kVersion = 2;
    // Magic, version, identity, sequence, head link, creation time and the two length
    // fields, plus the envelope flag: the size of a snapshot with no state or bindings.
    static constexpr std::size_t kMinWireSize = 94;

    identity::EntityId entity_id;
    std::uint64_t seq_through = 0;  // equals head_link.sequence
    CausalLink head_link;
    std::uint64_t created_at = 0;  // wall-clock nanoseconds
    Bytes state;
    std::vector<std::uint8_t> bindings_bytes;
    // Not on the wire: a decoded snapshot has an empty horizon and version 0.
    std::map<std::uint64_t, std::uint64_t> horizon;
    std::uint64_t horizon_version = 0;
    std::optional<Bytes> last_payload;  // not on the wire
    std::optional<identity::IdentityEnvelope> identity_envelope;
    std::uint8_t version = kVersion;

    // Exactly 94 + state + bindings bytes, 209 more with an envelope. Fails only when a
    // length does not fit its 32-bit field.
    std::expected<std::vector<std::uint8_t>, SnapshotError> try_to_bytes() const;
    // Exactly one well-formed, self-consistent snapshot, else nothing. The state shares
    // the given buffer.
    static std::optional<StateSnapshot> from_bytes(const Bytes& bytes);
    static std::optional<StateSnapshot> from_bytes(std::span<const std::uint8_t> bytes) {
        return from_bytes(Bytes::copy_from(bytes));
    }

    StateSnapshot clone() const { return *this; }

    // The same snapshot carrying the daemon's seed sealed to `target_pub`, bound to the
    // head link. A public-only keypair cannot attest.
    std::expected<StateSnapshot, identity::EnvelopeError> with_identity_envelope(
        const identity::EntityKeypair& daemon, std::span<const std::uint8_t, 32> target_pub) const;
};

}  // namespace kiv::compute
