#pragma once
// The tokens a holder has been given or shown, keyed by (subject, channel key),
// answering "may this subject do this on this channel right now?".
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "identity/token.hpp"

namespace kiv::identity {

class TokenCache {
public:
    static constexpr std::size_t MAX_TOKENS_PER_KEY = 32;
    static constexpr std::size_t MAX_CACHE_KEYS = 65'536;

    TokenCache();
    ~TokenCache();
    TokenCache(const TokenCache&) = delete;
    TokenCache& operator=(const TokenCache&) = delete;

    // Stores a token whose signature verifies (its time window is not looked at).
    // Ok also when the per-key or key limit keeps nothing.
    std::expected<void, TokenError> insert(const PermissionToken& token) noexcept;
    // Stores without any check. A token with the same scope value under the same key
    // replaces the stored one; a full list or a key beyond the limit drops it silently.
    void insert_unchecked(const PermissionToken& token) noexcept;
    // Ok when a currently valid token of the subject carries every bit of `required`
    // for the channel (or for every channel); else NotAuthorized.
    std::expected<void, TokenError> check(const EntityId& subject, std::uint32_t required,
                                          std::uint16_t channel_hash) const noexcept;
    std::expected<void, TokenError> check_at(std::uint64_t now, const EntityId& subject, std::uint32_t required,
                                             std::uint16_t channel_hash) const noexcept;
    // The first valid token stored under exactly (subject, channel), else the first
    // one stored there, else nothing.
    std::optional<PermissionToken> lookup(const EntityId& subject, std::uint16_t channel_hash) const noexcept;
    std::optional<PermissionToken> lookup_at(std::uint64_t now, const EntityId& subject,
                                             std::uint16_t channel_hash) const noexcept;
    // A copy of the list stored under exactly (subject, channel key), the key being a
    // channel hash or 0 for wildcard tokens; in insertion order, unchecked.
    std::vector<PermissionToken> tokens_under(const EntityId& subject, std::uint16_t channel_key) const;
    // Tokens over all keys.
    std::size_t len() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::identity
