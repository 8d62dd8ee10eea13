#pragma once
// The baseline table of the concurrent-map benchmarks: 16 shards of a flat hash map keyed by a
// 64-bit id, each behind its own reader-writer spin lock, the finest locking a shared table of
// this kind usually gets. Ids come from peers, so the map hashes them with the same keyed hash as
// the tables it stands beside (one per lookup); the shard is picked by a plain multiply.
#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/keyed_id_hash.hpp"
#include "util/rw_spin_lock.hpp"

namespace kiv::bench {

template <class V>
class ShardedBaseline {
public:
    // f(map) under the read lock of the key's shard.
    template <class F>
    decltype(auto) read(std::uint64_t key, F&& f) const {
        const Shard& s = shards_[index(key)];
        std::shared_lock lk(s.mu);
        return f(s.map);
    }
    // f(map) under the write lock of the key's shard.
    template <class F>
    decltype(auto) write(std::uint64_t key, F&& f) {
        Shard& s = shards_[index(key)];
        std::unique_lock lk(s.mu);
        return f(s.map);
    }

private:
    struct alignas(64) Shard {
        mutable RwSpinLock mu;
        boost::unordered_flat_map<std::uint64_t, V, KeyedIdHash> map;
    };
    static std::size_t index(std::uint64_t key) noexcept { return (key * 0x9E3779B97F4A7C15ull) >> 60; }
    std::array<Shard, 16> shards_;
};

}  // namespace kiv::bench
