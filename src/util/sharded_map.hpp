#pragma once
// A concurrent hash map: shards of std::unordered_map (or another table of the same interface),
// each behind a shared_mutex.
// Iteration and erasure go shard by shard, so they are safe while other threads
// insert and look up (each shard is seen in a consistent state).
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/keyed_id_hash.hpp"
#include "util/prehashed.hpp"

namespace kiv {

namespace detail {
// Integer keys are ids, and ids here come from peers: they get the keyed hash.
template <class K>
using DefaultMapHash = std::conditional_t<std::is_integral_v<K>, KeyedIdHash, std::hash<K>>;
}  // namespace detail

// Mutex: std::shared_mutex, or any type with the same lock / lock_shared members (util/rw_spin_lock.hpp
// for maps whose every critical section is a short lookup or update). Table: std::unordered_map, or
// boost::unordered_flat_map for movable values that are looked up on hot paths (one probe of a flat
// array instead of a bucket and a node). Each operation hashes its key once: the shard and the
// table's slot both come from that value.
template <class K, class V, class Hash = detail::DefaultMapHash<K>, std::size_t NShards = 16, class Mutex = std::shared_mutex,
          template <class...> class Table = std::unordered_map>
class ShardedMap {
public:
    // Inserts or replaces. Returns true when the key was new.
    bool insert(const K& k, V v) {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::unique_lock lk(s.mu);
        if (auto it = s.map.find(h); it != s.map.end()) {
            it->second = std::move(v);
            return false;
        }
        s.map.emplace(k, std::move(v));
        return true;
    }
    // Inserts only when absent. Returns true when inserted.
    bool try_insert(const K& k, V v) {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::unique_lock lk(s.mu);
        if (s.map.find(h) != s.map.end()) return false;
        s.map.emplace(k, std::move(v));
        return true;
    }
    std::optional<V> get(const K& k) const {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::shared_lock lk(s.mu);
        auto it = s.map.find(h);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }
    bool contains(const K& k) const {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::shared_lock lk(s.mu);
        return s.map.find(h) != s.map.end();
    }
    std::optional<V> erase(const K& k) {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(h);
        if (it == s.map.end()) return std::nullopt;
        V v = std::move(it->second);
        s.map.erase(it);
        return v;
    }
    // Runs f on the value under the shard's write lock; false when absent.
    template <class F>
    bool update(const K& k, F&& f) {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(h);
        if (it == s.map.end()) return false;
        f(it->second);
        return true;
    }
    // Runs f(const V&) under the shard's read lock; false when absent.
    template <class F>
    bool read(const K& k, F&& f) const {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::shared_lock lk(s.mu);
        auto it = s.map.find(h);
        if (it == s.map.end()) return false;
        f(std::as_const(it->second));
        return true;
    }
    // Runs f(V&) under the shard's write lock. An absent value is first constructed in
    // place from the tuple make_args() returns (called only then, under the lock; V need
    // not be movable). Returns what f returns.
    template <class F, class MakeArgs>
    decltype(auto) with_or_emplace(const K& k, F&& f, MakeArgs&& make_args) {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(h);
        if (it == s.map.end()) it = s.map.emplace(std::piecewise_construct, std::forward_as_tuple(k), make_args()).first;
        return f(it->second);
    }
    // Erases the entry when pred(value) holds, deciding under the write lock, so the
    // decision cannot go stale between a look and the removal. True when erased.
    template <class P>
    bool erase_key_if(const K& k, P&& pred) {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(h);
        if (it == s.map.end() || !pred(std::as_const(it->second))) return false;
        s.map.erase(it);
        return true;
    }
    // Removes and returns the entry when pred(value) holds, deciding under the write lock.
    template <class P>
    std::optional<V> take_if(const K& k, P&& pred) {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(h);
        if (it == s.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }
    // Keeps only the entries for which pred(key, value) is true; returns how many went.
    template <class P>
    std::size_t retain(P&& pred) {
        return erase_if([&](const K& k, const V& v) { return !pred(k, v); });
    }
    // Runs f on the existing or default-constructed value under the shard's write lock.
    template <class F>
    decltype(auto) upsert(const K& k, F&& f) {
        const Hashed h = hashed(k);
        auto& s = shard(h);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(h);
        if (it == s.map.end()) it = s.map.emplace(std::piecewise_construct, std::forward_as_tuple(k), std::tuple<>()).first;
        return f(it->second);
    }
    // Visits every entry, one shard at a time under its read lock.
    template <class F>
    void for_each(F&& f) const {
        for (auto& s : shards_) {
            std::shared_lock lk(s.mu);
            for (auto& [k, v] : s.map) f(k, v);
        }
    }
    // The first entry (in iteration order) for which pred(key, value) is true, as a copy.
    template <class P>
    std::optional<std::pair<K, V>> find_first(P&& pred) const {
        for (auto& s : shards_) {
            std::shared_lock lk(s.mu);
            for (auto& [k, v] : s.map) {
                if (pred(k, v)) return std::pair<K, V>(k, v);
            }
        }
        return std::nullopt;
    }
    // Erases every entry for which pred(key, value) is true; returns how many.
    template <class P>
    std::size_t erase_if(P&& pred) {
        std::size_t n = 0;
        for (auto& s : shards_) {
            std::unique_lock lk(s.mu);
            using std::erase_if;  // and boost's, found by argument
            n += erase_if(s.map, [&](auto& kv) { return pred(kv.first, kv.second); });
        }
        return n;
    }
    // Visits every entry with write access, one shard at a time under its write lock.
    template <class F>
    void for_each_mut(F&& f) {
        for (auto& s : shards_) {
            std::unique_lock lk(s.mu);
            for (auto& [k, v] : s.map) f(k, v);
        }
    }
    std::size_t size() const {
        std::size_t n = 0;
        for (auto& s : shards_) {
            std::shared_lock lk(s.mu);
            n += s.map.size();
        }
        return n;
    }
    bool empty() const { return size() == 0; }
    void clear() {
        for (auto& s : shards_) {
            std::unique_lock lk(s.mu);
            s.map.clear();
        }
    }
    // Which shard holds a key.
    static std::size_t shard_of(const K& k) noexcept { return index(Hash{}(k)); }
    std::vector<K> keys() const {
        std::vector<K> out;
        for_each([&](const K& k, const V&) { out.push_back(k); });
        return out;
    }

private:
    using Hashed = Prehashed<K>;
    struct alignas(64) Shard {
        mutable Mutex mu;
        Table<K, V, PrehashedLookup<Hash, K>, std::equal_to<>> map;
    };
    static Hashed hashed(const K& k) noexcept { return Hashed{k, Hash{}(k)}; }
    // A keyed (avalanching) hash is uniform in every bit: the shard takes bits that neither boost's
    // flat table (top bits for the group, low byte for the tag) nor a prime bucket count leans on.
    // Any other hash is mixed first.
    static std::size_t index(std::size_t h) noexcept {
        if constexpr (detail::AvalancheMark<Hash>::value) {
            return (static_cast<std::uint64_t>(h) >> 32) % NShards;
        } else {
            h ^= h >> 17;
            return (h * 0x9E3779B97F4A7C15ull >> 32) % NShards;
        }
    }
    Shard& shard(const Hashed& h) { return shards_[index(h.hash)]; }
    const Shard& shard(const Hashed& h) const { return shards_[index(h.hash)]; }
    std::array<Shard, NShards> shards_;
};

}  // namespace kiv
