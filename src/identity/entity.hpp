#pragma once
// Entity identities: an Ed25519 public key (EntityId), the 64-bit ids derived
// from it with keyed BLAKE2s, and the keypair that signs for it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.hpp"

namespace kiv::identity {

using Signature = std::array<std::uint8_t, 64>;

// Keys of the two derivations. Every instance must use the same pair, or the
// derived ids stop agreeing between nodes.
inline constexpr std::string_view kOriginLabel = "kiv-origin-v1";    // 13 bytes
inline constexpr std::string_view kNodeIdLabel = "kiv-node-id-v1";  // 14 bytes
static_assert(kOriginLabel.size() == 13 && kNodeIdLabel.size() == 14);

enum class EntityErrorKind { InvalidPublicKey, InvalidSignature, ReadOnly };

struct EntityError {
    EntityErrorKind kind;
    std::string display() const;
    friend bool operator==(const EntityError&, const EntityError&) = default;
};

class EntityId {
public:
    static constexpr std::size_t kSize = 32;

    EntityId() noexcept { bytes_.fill(0); }
    explicit EntityId(const std::array<std::uint8_t, kSize>& b) noexcept : bytes_(b) {}
    explicit EntityId(std::span<const std::uint8_t, kSize> b) noexcept;
    // Any length other than 32 gives nothing.
    static std::optional<EntityId> from_slice(std::span<const std::uint8_t> b) noexcept;
    // 64 hexadecimal digits (either case).
    static std::optional<EntityId> from_hex(std::string_view text) noexcept;

    const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
    std::span<const std::uint8_t, kSize> span() const noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }

    // Keyed BLAKE2s-256 of the 32 id bytes with `label` as the key. A label
    // longer than 32 bytes cannot be a BLAKE2s key: nothing is returned.
    std::optional<std::array<std::uint8_t, 32>> blake2s_hash(std::span<const std::uint8_t> label) const noexcept;
    std::optional<std::array<std::uint8_t, 32>> blake2s_hash(std::string_view label) const noexcept {
        return blake2s_hash({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
    }
    // First 8 digest bytes, little-endian.
    std::uint64_t origin_hash() const noexcept;
    std::uint64_t node_id() const noexcept;

    // Strict Ed25519 verification: small-order keys and R, non-canonical s and
    // cofactored equations are all refused. A key that is not a curve point reports
    // InvalidPublicKey whatever the signature; every other failure InvalidSignature.
    std::expected<void, EntityError> verify(std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t, 64> signature) const noexcept;
    // True when the 32 bytes decode to a point of the curve.
    bool is_valid_point() const noexcept;

    std::string hex() const;        // 64 lower-case digits
    std::string hex_short() const;  // first 8 bytes as 16 digits, then "..."
    std::string debug() const;      // "EntityId(" + hex_short + ")"

    friend bool operator==(const EntityId& a, const EntityId& b) noexcept { return a.bytes_ == b.bytes_; }
    friend auto operator<=>(const EntityId& a, const EntityId& b) noexcept { return a.bytes_ <=> b.bytes_; }

private:
    std::array<std::uint8_t, kSize> bytes_;
};

// The id derived from `id` with a label of at most 32 bytes (0 for a longer label).
std::uint64_t derive_id(const EntityId& id, std::string_view label) noexcept;

class EntityKeypair {
public:
    // A fresh keypair from the kernel's random source; ends the process if the source fails.
    static EntityKeypair generate() noexcept;
    // Every 32-byte value is a valid seed.
    static EntityKeypair from_bytes(std::span<const std::uint8_t, 32> seed) noexcept;
    static EntityKeypair from_bytes(const Secret<32>& seed) noexcept { return from_bytes(seed.span()); }
    // Verify-only keypair: the derived ids of `id`, no signing half.
    static EntityKeypair public_only(const EntityId& id) noexcept;

    const EntityId& entity_id() const noexcept { return id_; }
    std::uint64_t origin_hash() const noexcept { return origin_hash_; }
    std::uint64_t node_id() const noexcept { return node_id_; }
    bool is_read_only() const noexcept { return !sk_.has_value(); }

    // Deterministic Ed25519 over the message as given. sign() stops the process on a
    // read-only keypair; try_sign reports ReadOnly instead.
    Signature sign(std::span<const std::uint8_t> message) const noexcept;
    std::expected<Signature, EntityError> try_sign(std::span<const std::uint8_t> message) const noexcept;
    Secret<32> secret_bytes() const noexcept;
    std::expected<Secret<32>, EntityError> try_secret_bytes() const noexcept;

    // Names the public key only; the seed never appears here.
    std::string debug() const;

private:
    EntityKeypair() = default;
    std::optional<Secret<64>> sk_;  // seed || public key, as libsodium signs with it
    EntityId id_;
    std::uint64_t origin_hash_ = 0;
    std::uint64_t node_id_ = 0;
};

namespace detail {
// Where identity operations draw their secret random bytes from. Replaceable so
// tests can watch the failure path; the default is the kernel's source.
using RandomSource = bool (*)(std::span<std::uint8_t>) noexcept;
void set_random_source(RandomSource source) noexcept;
// Fills `out` or ends the process with "FATAL: <head> (<os error>)<tail>".
void fill_random_or_fatal(std::span<std::uint8_t> out, std::string_view head, std::string_view tail) noexcept;
// libsodium must be initialised before its first use; cheap after the first call.
void ensure_sodium() noexcept;
}  // namespace detail

}  // namespace kiv::identity

template <>
struct std::hash<kiv::identity::EntityId> {
    // Keys can be chosen by peers, so the hash is keyed per process.
    std::size_t operator()(const kiv::identity::EntityId& id) const noexcept;
};
