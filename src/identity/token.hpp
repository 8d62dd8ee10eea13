#pragma once
// Permission tokens: an issuer's signed grant of rights on one channel (or all of
// them) to a subject, for a window of whole seconds. 159 bytes on the wire.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/entity.hpp"

namespace kiv::identity {

struct TokenScope {
    static constexpr std::uint32_t kPublish = 0x01;
    static constexpr std::uint32_t kSubscribe = 0x02;
    static constexpr std::uint32_t kAdmin = 0x04;
    static constexpr std::uint32_t kDelegate = 0x08;
    // The grant holds for every channel, whatever channel_hash says.
    static constexpr std::uint32_t kWildcard = 0x10;

    // The bits that have names, in bit order; the wildcard bit has none.
    struct Named {
        std::uint32_t bit;
        std::string_view name;
    };
    static constexpr std::array<Named, 4> kNamed = {{
        {kPublish, "publish"},
        {kSubscribe, "subscribe"},
        {kAdmin, "admin"},
        {kDelegate, "delegate"},
    }};

    // "publish", "subscribe", "admin", "delegate"; nothing for any other name.
    static std::optional<std::uint32_t> from_name(std::string_view name) noexcept;
};

enum class TokenErrorKind {
    InvalidSignature,
    NotYetValid,
    Expired,
    DelegationExhausted,
    DelegationNotAllowed,
    NotAuthorized,
    InvalidFormat,
    ReadOnly,
    ZeroTtl,
};

struct TokenError {
    TokenErrorKind kind;
    // "invalid_signature", "not_yet_valid", ...
    std::string_view name() const noexcept;
    std::string display() const { return std::string(name()); }
    friend bool operator==(const TokenError&, const TokenError&) = default;
};

struct PermissionToken {
    static constexpr std::size_t kWireSize = 159;
    static constexpr std::size_t kSignedSize = 95;

    EntityId issuer;
    EntityId subject;
    std::uint32_t scope = 0;
    std::uint16_t channel_hash = 0;
    std::uint64_t not_before = 0;  // first second of validity (UNIX seconds)
    std::uint64_t not_after = 0;   // first second of invalidity
    std::uint8_t delegation_depth = 0;
    std::uint64_t nonce = 0;
    Signature signature{};

    // Issues a token valid from now for ttl_secs (the end saturates). Checks, in order:
    // ZeroTtl, then ReadOnly for an issuer without a signing half.
    static std::expected<PermissionToken, TokenError> try_issue(const EntityKeypair& issuer, const EntityId& subject,
                                                                std::uint32_t scope, std::uint16_t channel_hash,
                                                                std::uint64_t ttl_secs,
                                                                std::uint8_t delegation_depth) noexcept;
    static std::expected<PermissionToken, TokenError> try_issue_at(std::uint64_t now, const EntityKeypair& issuer,
                                                                   const EntityId& subject, std::uint32_t scope,
                                                                   std::uint16_t channel_hash, std::uint64_t ttl_secs,
                                                                   std::uint8_t delegation_depth) noexcept;

    // A narrower copy for new_subject, signed by the parent's subject: scope is
    // restricted & parent.scope, depth one less, same channel and end of validity.
    static std::expected<PermissionToken, TokenError> delegate(const PermissionToken& parent,
                                                               const EntityKeypair& signer,
                                                               const EntityId& new_subject,
                                                               std::uint32_t restricted_scope) noexcept;
    static std::expected<PermissionToken, TokenError> delegate_at(std::uint64_t now, const PermissionToken& parent,
                                                                  const EntityKeypair& signer,
                                                                  const EntityId& new_subject,
                                                                  std::uint32_t restricted_scope) noexcept;

    // Signature, then the window not_before <= now < not_after.
    std::expected<void, TokenError> is_valid() const noexcept;
    std::expected<void, TokenError> is_valid_at(std::uint64_t now) const noexcept;
    // The signature alone (InvalidSignature, also for an issuer that is not a key).
    std::expected<void, TokenError> verify_signature() const noexcept;
    bool is_expired() const noexcept;
    bool is_expired_at(std::uint64_t now) const noexcept { return now >= not_after; }

    std::array<std::uint8_t, kSignedSize> signed_bytes() const noexcept;
    std::array<std::uint8_t, kWireSize> to_bytes() const noexcept;
    // Exactly 159 bytes, else InvalidFormat. Nothing else is checked here.
    static std::expected<PermissionToken, TokenError> from_bytes(std::span<const std::uint8_t> bytes) noexcept;

    friend bool operator==(const PermissionToken&, const PermissionToken&) = default;
};

}  // namespace kiv::identity
