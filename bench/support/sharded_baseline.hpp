#pragma once
// The baseline table of the concurrent-map benchmarks: 16 shards of a flat hash map keyed by a
// 64-bit id, each behind its own reader-writer spin lock, the finest locking a shared table of
// this kind usually gets. Ids come from peers, so they are hashed as the tables beside it hash
// them: once, with the keyed id hash, and the shard is taken from the same bits (so both sides
// see the same ids share a shard).
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/keyed_id_hash.hpp"
#include "util/prehashed.hpp"
#include "util/rw_spin_lock.hpp"

namespace kiv::bench {

template <class V>
class ShardedBaseline {
public:
    using Key = Prehashed<std::uint64_t>;  // the id with its hash, for the map's lookups

    // f(map, key) under the read lock of the key's shard.
    template <class F>
    decltype(auto) read(std::uint64_t id, F&& f) const {
        const Key key{id, KeyedIdHash{}(id)};
        const Shard& s = shards_[index(key.hash)];
        std::shared_lock lk(s.mu);
        return f(s.map, key);
    }
    // f(map, key) under the write lock of the key's shard.
    template <class F>
    decltype(auto) write(std::uint64_t id, F&& f) {
        const Key key{id, KeyedIdHash{}(id)};
        Shard& s = shards_[index(key.hash)];
        std::unique_lock lk(s.mu);
        return f(s.map, key);
    }

private:
    struct alignas(64) Shard {
        mutable RwSpinLock mu;
        boost::unordered_flat_map<std::uint64_t, V, PrehashedLookup<KeyedIdHash, std::uint64_t>, std::equal_to<>> map;
    };
    static std::size_t index(std::size_t hash) noexcept { return (static_cast<std::uint64_t>(hash) >> 32) % 16; }
    std::array<Shard, 16> shards_;
};

}  // namespace kiv::bench
