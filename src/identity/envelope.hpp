#pragma once
// The identity envelope: a daemon's signing seed sealed to a target's X25519 key
// and attested by the daemon's own key, bound to the head causal link of the
// state snapshot that carries it. 209 bytes on the wire.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/entity.hpp"
#include "util/secret.hpp"

namespace kiv::identity {

// BLAKE2s keys of the envelope key and nonce derivations; every instance that opens
// another's envelopes must use the same values.
inline constexpr std::string_view kEnvelopeKeyLabel = "kiv-envelope-seal-key";  // 21 bytes
inline constexpr std::string_view kEnvelopeNonceLabel = "kiv-envelope-nonce";   // 18 bytes
static_assert(kEnvelopeKeyLabel.size() == 21 && kEnvelopeNonceLabel.size() == 18);

enum class EnvelopeErrorKind {
    AttestationInvalid,
    SealOpenFailed,
    OriginMismatch,
    InvalidSignerKey,
    PublicOnlySource,
    UnknownVersion,
    // Sealing to a key of small order would make the envelope key public.
    WeakTargetKey,
};

struct EnvelopeError {
    EnvelopeErrorKind kind;
    std::uint8_t got = 0;       // UnknownVersion only
    std::uint8_t expected = 0;  // UnknownVersion only
    std::string display() const;
    friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

using X25519Public = std::array<std::uint8_t, 32>;
using CausalLink = std::array<std::uint8_t, 32>;

struct IdentityEnvelope {
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::size_t kWireSize = 209;

    std::uint8_t version = kVersion;
    X25519Public target_pub{};
    X25519Public eph_pub{};
    std::array<std::uint8_t, 48> sealed{};  // ciphertext of the seed, then the tag
    EntityId signer_pub;
    Signature signature{};

    // Seals the source's seed to target_pub under a fresh ephemeral key and attests
    // target_pub || head_link with the source's key. Fails with PublicOnlySource for a
    // read-only source, and WeakTargetKey for a target of small order.
    static std::expected<IdentityEnvelope, EnvelopeError> seal(const EntityKeypair& source,
                                                               std::span<const std::uint8_t, 32> target_pub,
                                                               std::span<const std::uint8_t, 32> head_link) noexcept;

    // The inverse of seal, given the head causal link of the carrying snapshot, the
    // target's X25519 secret and the origin hash expected for the daemon. Checks, in
    // order: version, signer key, attestation, decryption, origin hash.
    std::expected<EntityKeypair, EnvelopeError> open(std::span<const std::uint8_t, 32> head_link,
                                                     const Secret<32>& target_secret,
                                                     std::uint64_t expected_origin_hash) const noexcept;

    std::array<std::uint8_t, kWireSize> to_bytes() const noexcept;
    // Exactly 209 bytes, else nothing. The version byte is kept as found (open reports
    // a wrong one); a snapshot reader refuses any version other than kVersion itself.
    static std::optional<IdentityEnvelope> from_bytes(std::span<const std::uint8_t> bytes) noexcept;

    friend bool operator==(const IdentityEnvelope&, const IdentityEnvelope&) = default;
};

}  // namespace kiv::identity
