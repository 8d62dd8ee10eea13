/*
 * Builds, signs, serialises and checks permission tokens. Issuing and delegating both fill in the
 * fields first and sign last, because the signature covers signed_bytes(), the little-endian
 * layout that to_bytes() extends with the signature and from_bytes() reads back. Parsing tests
 * only the size, so a parsed token proves nothing until verify_signature() or is_valid_at() has
 * passed. The time-dependent functions without a time argument read the clock once and hand the
 * value to an _at variant.
 */
#include "identity/token.hpp"

#include <cstring>

#include "util/clock.hpp"

namespace kiv::identity {
namespace {

// Writes the lowest byte first whatever the host's byte order, so signatures and wire bytes agree
// between machines: a 16-bit 0x0102 becomes 02 01. The caller provides sizeof(T) writable bytes at
// p.
template <class T>
void put_le(std::uint8_t* p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The inverse of put_le: it starts at the highest byte and shifts the value up for each lower one,
// so 02 01 gives 0x01 and then 0x0102.
template <class T>
T get_le(const std::uint8_t* p) noexcept {
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | p[i]);
    return v;
}

// The nonce is part of the signed bytes, so two grants with otherwise equal fields, issued in the
// same second, still almost surely differ.
std::uint64_t draw_nonce() noexcept {
    std::array<std::uint8_t, 8> b{};
    detail::fill_random_or_fatal(b, "PermissionToken nonce getrandom failure",
                                 "; aborting to avoid predictable token nonce");
    return get_le<std::uint64_t>(b.data());
}

std::expected<PermissionToken, TokenError> err(TokenErrorKind k) noexcept { return std::unexpected(TokenError{k}); }

}  // namespace

// The comparison is exact and case-sensitive. As kNamed has no wildcard entry, that bit cannot be
// obtained by name.
std::optional<std::uint32_t> TokenScope::from_name(std::string_view name) noexcept {
    for (const Named& n : kNamed)
        if (n.name == name) return n.bit;
    return std::nullopt;
}

// The views point at string literals, so they outlive the error object. The return after the
// switch answers for a value outside the enumerators.
std::string_view TokenError::name() const noexcept {
    switch (kind) {
        case TokenErrorKind::InvalidSignature: return "invalid_signature";
        case TokenErrorKind::NotYetValid: return "not_yet_valid";
        case TokenErrorKind::Expired: return "expired";
        case TokenErrorKind::DelegationExhausted: return "delegation_exhausted";
        case TokenErrorKind::DelegationNotAllowed: return "delegation_not_allowed";
        case TokenErrorKind::NotAuthorized: return "not_authorized";
        case TokenErrorKind::InvalidFormat: return "invalid_format";
        case TokenErrorKind::ReadOnly: return "read_only";
        case TokenErrorKind::ZeroTtl: return "zero_ttl";
    }
    return "unknown";
}

// Field order and offsets are the signing format: 32 + 32 + 4 + 2 + 8 + 8 + 1 + 8 = 95.
// from_bytes() repeats these offsets, so both must change together, and any change makes
// signatures over the old layout fail.
std::array<std::uint8_t, PermissionToken::kSignedSize> PermissionToken::signed_bytes() const noexcept {
    std::array<std::uint8_t, kSignedSize> b{};
    std::memcpy(b.data(), issuer.data(), 32);
    std::memcpy(b.data() + 32, subject.data(), 32);
    put_le(b.data() + 64, scope);
    put_le(b.data() + 68, channel_hash);
    put_le(b.data() + 70, not_before);
    put_le(b.data() + 78, not_after);
    b[86] = delegation_depth;
    put_le(b.data() + 87, nonce);
    return b;
}

std::array<std::uint8_t, PermissionToken::kWireSize> PermissionToken::to_bytes() const noexcept {
    std::array<std::uint8_t, kWireSize> b{};
    auto head = signed_bytes();
    std::memcpy(b.data(), head.data(), kSignedSize);
    std::memcpy(b.data() + kSignedSize, signature.data(), signature.size());
    return b;
}

std::expected<PermissionToken, TokenError> PermissionToken::from_bytes(std::span<const std::uint8_t> b) noexcept {
    // The exact size keeps the fixed offsets below inside the buffer.
    if (b.size() != kWireSize) return err(TokenErrorKind::InvalidFormat);
    PermissionToken t;
    t.issuer = EntityId(b.subspan<0, 32>());
    t.subject = EntityId(b.subspan<32, 32>());
    t.scope = get_le<std::uint32_t>(b.data() + 64);
    t.channel_hash = get_le<std::uint16_t>(b.data() + 68);
    t.not_before = get_le<std::uint64_t>(b.data() + 70);
    t.not_after = get_le<std::uint64_t>(b.data() + 78);
    t.delegation_depth = b[86];
    t.nonce = get_le<std::uint64_t>(b.data() + 87);
    std::memcpy(t.signature.data(), b.data() + kSignedSize, t.signature.size());
    return t;
}

// Rebuilds the signed bytes from the current fields, so changing one of them after signing makes
// this fail.
std::expected<void, TokenError> PermissionToken::verify_signature() const noexcept {
    auto head = signed_bytes();
    if (!issuer.verify(head, signature)) return std::unexpected(TokenError{TokenErrorKind::InvalidSignature});
    return {};
}

std::expected<void, TokenError> PermissionToken::is_valid_at(std::uint64_t now) const noexcept {
    // The signature goes first: a forged token is reported as InvalidSignature even when its
    // window has also passed.
    if (auto s = verify_signature(); !s) return s;
    // The window is half-open: for 100 to 160, the times 100 and 159 pass while 160 is already
    // Expired.
    if (now < not_before) return std::unexpected(TokenError{TokenErrorKind::NotYetValid});
    if (now >= not_after) return std::unexpected(TokenError{TokenErrorKind::Expired});
    return {};
}

std::expected<void, TokenError> PermissionToken::is_valid() const noexcept {
    return is_valid_at(kiv::clock::unix_secs());
}

bool PermissionToken::is_expired() const noexcept { return is_expired_at(kiv::clock::unix_secs()); }

std::expected<PermissionToken, TokenError> PermissionToken::try_issue(const EntityKeypair& issuer,
                                                                      const EntityId& subject, std::uint32_t scope,
                                                                      std::uint16_t channel_hash,
                                                                      std::uint64_t ttl_secs,
                                                                      std::uint8_t delegation_depth) noexcept {
    if (ttl_secs == 0) return err(TokenErrorKind::ZeroTtl);
    return try_issue_at(kiv::clock::unix_secs(), issuer, subject, scope, channel_hash, ttl_secs, delegation_depth);
}

std::expected<PermissionToken, TokenError> PermissionToken::try_issue_at(std::uint64_t now,
                                                                         const EntityKeypair& issuer,
                                                                         const EntityId& subject, std::uint32_t scope,
                                                                         std::uint16_t channel_hash,
                                                                         std::uint64_t ttl_secs,
                                                                         std::uint8_t delegation_depth) noexcept {
    if (ttl_secs == 0) return err(TokenErrorKind::ZeroTtl);
    const std::uint64_t nonce = draw_nonce();
    if (issuer.is_read_only()) return err(TokenErrorKind::ReadOnly);
    PermissionToken t;
    t.issuer = issuer.entity_id();
    t.subject = subject;
    t.scope = scope;
    t.channel_hash = channel_hash;
    t.not_before = now;
    // Comparing with the room left above now avoids a wrap: with now = 1000 and ttl_secs =
    // UINT64_MAX the plain sum would be 999, an end before the start.
    t.not_after = ttl_secs > UINT64_MAX - now ? UINT64_MAX : now + ttl_secs;
    t.delegation_depth = delegation_depth;
    t.nonce = nonce;
    // Signing follows the last field assignment, nonce included; only the signature may be set
    // afterwards.
    auto sig = issuer.try_sign(t.signed_bytes());
    if (!sig) return err(TokenErrorKind::ReadOnly);
    t.signature = *sig;
    return t;
}

std::expected<PermissionToken, TokenError> PermissionToken::delegate(const PermissionToken& parent,
                                                                     const EntityKeypair& signer,
                                                                     const EntityId& new_subject,
                                                                     std::uint32_t restricted_scope) noexcept {
    return delegate_at(kiv::clock::unix_secs(), parent, signer, new_subject, restricted_scope);
}

std::expected<PermissionToken, TokenError> PermissionToken::delegate_at(std::uint64_t now,
                                                                        const PermissionToken& parent,
                                                                        const EntityKeypair& signer,
                                                                        const EntityId& new_subject,
                                                                        std::uint32_t restricted_scope) noexcept {
    // The parent is verified before its rights are read, so the refusals below rest on signed
    // values.
    if (auto v = parent.is_valid_at(now); !v) return std::unexpected(v.error());
    // Also guards the subtraction below, which at depth 0 would wrap to 255.
    if (parent.delegation_depth == 0) return err(TokenErrorKind::DelegationExhausted);
    if (!(parent.scope & TokenScope::kDelegate)) return err(TokenErrorKind::DelegationNotAllowed);
    // The new token's issuer is therefore the parent's subject, which is the link a chain is
    // followed by.
    if (signer.entity_id() != parent.subject) return err(TokenErrorKind::NotAuthorized);
    const std::uint64_t nonce = draw_nonce();
    if (signer.is_read_only()) return err(TokenErrorKind::ReadOnly);
    PermissionToken t;
    t.issuer = signer.entity_id();
    t.subject = new_subject;
    // The mask can only remove bits: 0x07 asked of a parent with 0x0B leaves 0x03. That result
    // lacks kDelegate, so it cannot be delegated further even with depth left; the bit has to be
    // asked for.
    t.scope = restricted_scope & parent.scope;
    t.channel_hash = parent.channel_hash;
    t.not_before = now;
    // Taking over the parent's end keeps the new token from outliving it.
    t.not_after = parent.not_after;
    t.delegation_depth = static_cast<std::uint8_t>(parent.delegation_depth - 1);
    t.nonce = nonce;
    auto sig = signer.try_sign(t.signed_bytes());
    if (!sig) return err(TokenErrorKind::ReadOnly);
    t.signature = *sig;
    return t;
}

}  // namespace kiv::identity
