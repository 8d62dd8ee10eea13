/*
 * Keeps tokens in 32 hash maps, each behind its own reader-writer lock, so work on one subject
 * seldom blocks another. A token's key picks the shard and the list in it; key channel 0 collects
 * the wildcard tokens, so a permission check reads the channel's list and then that one. Expired
 * tokens are not swept out: check_at() and lookup_at() judge validity as they read. No operation
 * holds two shard locks at once, so totals are not snapshots.
 */
#include "identity/token_cache.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/random.hpp"

namespace kiv::identity {
namespace {

constexpr std::size_t kShards = 32;

struct Key {
    EntityId subject;
    std::uint16_t channel = 0;
    friend bool operator==(const Key&, const Key&) = default;
};

// Subjects are chosen by whoever presents a token, so the map's hash is keyed
// with a secret drawn per cache.
struct KeyHash {
    std::uint64_t k0 = 0, k1 = 0;
    // The bytes are laid out by hand, channel low byte first, so that no padding inside Key enters
    // the hash; equal keys must hash equally.
    std::uint64_t operator()(const Key& k) const noexcept {
        std::uint8_t buf[34];
        std::memcpy(buf, k.subject.data(), 32);
        buf[32] = static_cast<std::uint8_t>(k.channel);
        buf[33] = static_cast<std::uint8_t>(k.channel >> 8);
        return kiv::hash::siphash13(k0, k1, buf, sizeof buf);
    }
};

// A wildcard token is filed under 0 whatever its channel_hash says, which is where check_at()
// looks for it.
Key key_of(const PermissionToken& t) noexcept {
    return {t.subject, (t.scope & TokenScope::kWildcard) ? std::uint16_t{0} : t.channel_hash};
}

}  // namespace

struct TokenCache::Impl {
    struct alignas(64) Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<Key, std::vector<PermissionToken>, KeyHash> map;
    };
    KeyHash hasher;
    std::array<Shard, kShards> shards;

    Impl() {
        std::uint8_t seed[16];
        kiv::random::fill_or_fatal(seed, "keying the token cache");
        std::memcpy(&hasher.k0, seed, 8);
        std::memcpy(&hasher.k1, seed + 8, 8);
        // Each map is replaced while still empty by one that carries the drawn keys; a
        // default-made map would hash with both keys at 0.
        for (auto& s : shards) s.map = decltype(s.map)(0, hasher);
    }

    std::uint64_t hash(const Key& k) const noexcept { return hasher(k); }
    // Uses bits 40 to 44 of the hash: 0x230000000000 shifts down to 0x23 = 35, and 35 % 32 selects
    // shard 3.
    Shard& shard_of(std::uint64_t h) noexcept { return shards[(h >> 40) % kShards]; }
    const Shard& shard_of(std::uint64_t h) const noexcept { return shards[(h >> 40) % kShards]; }

    // Takes every shard's lock in turn, so the calling thread must hold none of them.
    std::size_t key_count() const noexcept {
        std::size_t n = 0;
        for (auto& s : shards) {
            std::shared_lock lk(s.mu);
            n += s.map.size();
        }
        return n;
    }

    // Runs f on the list of `key` (or not at all) under the shard's read lock.
    template <class F>
    void visit(const Key& key, F&& f) const noexcept {
        const auto h = hash(key);
        const auto& s = shard_of(h);
        std::shared_lock lk(s.mu);
        auto it = s.map.find(key);
        if (it != s.map.end()) f(it->second);
    }
};

TokenCache::TokenCache() : impl_(std::make_unique<Impl>()) {}
TokenCache::~TokenCache() = default;

std::expected<void, TokenError> TokenCache::insert(const PermissionToken& token) noexcept {
    if (auto v = token.verify_signature(); !v) return v;
    insert_unchecked(token);
    return {};
}

void TokenCache::insert_unchecked(const PermissionToken& token) noexcept {
    const Key key = key_of(token);
    const auto h = impl_->hash(key);
    auto& shard = impl_->shard_of(h);
    bool new_key = false;
    try {
        std::unique_lock lk(shard.mu);
        auto [it, inserted] = shard.map.try_emplace(key);
        auto& list = it->second;
        // try_emplace leaves an empty list for a key that was absent, and no empty list outlives
        // this function, so empty means new.
        new_key = list.empty();
        bool stored = false;
        for (auto& t : list) {
            // Replacing in place keeps the list position and works even in a full list; without a
            // match, a 33rd scope value is dropped.
            if (t.scope == token.scope) {
                t = token;
                stored = true;
                break;
            }
        }
        if (!stored && list.size() < MAX_TOKENS_PER_KEY) {
            try {
                list.push_back(token);
            } catch (const std::bad_alloc&) {
                // Out of memory: keep nothing, and no empty key either.
                if (list.empty()) shard.map.erase(it);
                return;
            }
        }
        (void)inserted;
    } catch (const std::bad_alloc&) {
        return;  // the key could not even be created: nothing stored
    }
    // Only a new key can raise the key count, so other insertions are spared the walk over all
    // shards.
    if (!new_key) return;
    // The count runs after the insertion's lock is released, so concurrent new keys
    // may each see the limit passed and each remove their own key.
    if (impl_->key_count() > MAX_CACHE_KEYS) {
        std::unique_lock lk(shard.mu);
        shard.map.erase(key);
    }
}

std::expected<void, TokenError> TokenCache::check(const EntityId& subject, std::uint32_t required,
                                                  std::uint16_t channel_hash) const noexcept {
    return check_at(kiv::clock::unix_secs(), subject, required, channel_hash);
}

std::expected<void, TokenError> TokenCache::check_at(std::uint64_t now, const EntityId& subject,
                                                     std::uint32_t required, std::uint16_t channel_hash) const noexcept {
    bool ok = false;
    auto walk = [&](const std::vector<PermissionToken>& list) {
        for (const auto& t : list) {
            // One token must carry all the bits: required 0x03 against scope 0x01 leaves 0x02, so
            // the token is passed over. Bits of several tokens are not added up.
            if ((required & ~t.scope) != 0) continue;
            // Still needed under key 0, where a token for channel hash 0 can lie beside the
            // wildcard ones.
            if (!(t.scope & TokenScope::kWildcard) && t.channel_hash != channel_hash) continue;
            // The cheap tests first: the signature is the expensive one.
            if (t.is_valid_at(now)) {
                ok = true;
                return;
            }
        }
    };
    impl_->visit(Key{subject, channel_hash}, walk);
    if (!ok) impl_->visit(Key{subject, 0}, walk);
    if (ok) return {};
    return std::unexpected(TokenError{TokenErrorKind::NotAuthorized});
}

std::optional<PermissionToken> TokenCache::lookup(const EntityId& subject, std::uint16_t channel_hash) const noexcept {
    return lookup_at(kiv::clock::unix_secs(), subject, channel_hash);
}

std::optional<PermissionToken> TokenCache::lookup_at(std::uint64_t now, const EntityId& subject,
                                                     std::uint16_t channel_hash) const noexcept {
    std::optional<PermissionToken> out;
    impl_->visit(Key{subject, channel_hash}, [&](const std::vector<PermissionToken>& list) {
        for (const auto& t : list) {
            if (t.is_valid_at(now)) {
                out = t;
                return;
            }
        }
        // Falls back to a token that failed the check, so a returned token is no proof of validity
        // by itself.
        if (!list.empty()) out = list.front();
    });
    return out;
}

std::vector<PermissionToken> TokenCache::tokens_under(const EntityId& subject, std::uint16_t channel_key) const {
    std::vector<PermissionToken> out;
    // Copied under the lock, so the caller can walk the list and query the cache again with no
    // lock held.
    impl_->visit(Key{subject, channel_key}, [&](const std::vector<PermissionToken>& list) { out = list; });
    return out;
}

std::size_t TokenCache::len() const noexcept {
    std::size_t n = 0;
    for (auto& s : impl_->shards) {
        std::shared_lock lk(s.mu);
        for (auto& [k, list] : s.map) n += list.size();
    }
    return n;
}

}  // namespace kiv::identity
