#pragma once
// Shards of std::unordered_map, each behind its own reader-writer lock, with direct access
// to one key's shard under its lock. The shared kiv::ShardedMap hands out copies; the index
// and the proximity graph need to hold a shard while they test or update an entry in place,
// and to remove a key only when its value has become empty, under the same lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "util/keyed_id_hash.hpp"
#include "util/prehashed.hpp"

namespace kiv::capability::detail {

// Transparent text hash, so lookups by string_view allocate nothing. Keyed: announcements bring
// the texts.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return keyed::bytes(s.data(), s.size()); }
};

// Integer keys are node ids from announcements: they get the keyed hash.
template <class K>
using DefaultShardsHash = std::conditional_t<std::is_integral_v<K>, KeyedIdHash, std::hash<K>>;

template <class K, class V, class Hash = DefaultShardsHash<K>, class Eq = std::equal_to<>, std::size_t NShards = 16>
class LockedShards {
public:
    // Lookups may bring the key's hash along as a Prehashed<K> (util/prehashed.hpp).
    using Map = std::unordered_map<K, V, PrehashedLookup<Hash, K>, Eq>;

    // f(map) under the read lock of the key's shard.
    template <class Q, class F>
    decltype(auto) read(const Q& key, F&& f) const {
        const Shard& s = shards_[index(key)];
        std::shared_lock lk(s.mu);
        return f(static_cast<const Map&>(s.map));
    }
    // f(map) under the write lock of the key's shard.
    template <class Q, class F>
    decltype(auto) write(const Q& key, F&& f) {
        Shard& s = shards_[index(key)];
        std::unique_lock lk(s.mu);
        return f(s.map);
    }
    // Which shard holds a key, and f(map) under the read lock of shard i: lets a caller with
    // many keys take each shard's lock once.
    template <class Q>
    static std::size_t shard_of(const Q& key) noexcept {
        return index(key);
    }
    // As shard_of, from the key's hash under Hash.
    static std::size_t shard_of_hash(std::size_t hash) noexcept { return index_of_hash(hash); }
    template <class F>
    decltype(auto) read_shard(std::size_t i, F&& f) const {
        const Shard& s = shards_[i];
        std::shared_lock lk(s.mu);
        return f(static_cast<const Map&>(s.map));
    }
    // f(map) for every shard in turn, each under its read lock.
    template <class F>
    void for_each_shard(F&& f) const {
        for (const Shard& s : shards_) {
            std::shared_lock lk(s.mu);
            f(static_cast<const Map&>(s.map));
        }
    }
    // f(map) for every shard in turn, each under its write lock.
    template <class F>
    void for_each_shard_mut(F&& f) {
        for (Shard& s : shards_) {
            std::unique_lock lk(s.mu);
            f(s.map);
        }
    }
    std::size_t size() const {
        std::size_t n = 0;
        for_each_shard([&](const Map& m) { n += m.size(); });
        return n;
    }

private:
    struct alignas(64) Shard {
        mutable std::shared_mutex mu;
        Map map;
    };
    template <class Q>
    static std::size_t index(const Q& key) noexcept {
        return index_of_hash(Hash{}(key));
    }
    static std::size_t index_of_hash(std::uint64_t h) noexcept {
        h ^= h >> 29;
        return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> 40) % NShards;
    }
    std::array<Shard, NShards> shards_;
};

}  // namespace kiv::capability::detail
