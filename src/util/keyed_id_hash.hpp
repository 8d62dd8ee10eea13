#pragma once
// The one hash for keys that outsiders choose (node ids, stream ids, announcement origins, source
// addresses, proximity ids): SipHash-1-3 under a key drawn once per process from the kernel. Its
// output is a pseudorandom function of the whole key, so nobody who does not know the key can pick
// ids that share a shard, a bucket or a probe run, whichever bits a table takes.
#include <cstddef>
#include <cstdint>

#include "util/hash.hpp"
#include "util/random.hpp"

namespace kiv::keyed {

struct Key {
    std::uint64_t k0, k1;
};

inline const Key& process_key() noexcept {
    static const Key key{random::u64_or_fatal("keying the id tables"), random::u64_or_fatal("keying the id tables")};
    return key;
}

// Of whole 64-bit words (an id; an id and a version). Inlined for the tables on the packet path.
template <class... Words>
inline std::uint64_t words(Words... w) noexcept {
    const Key& k = process_key();
    return hash::siphash13_words(k.k0, k.k1, w...);
}

// Of a byte string (addresses, 32-byte ids, composite keys written out in full).
inline std::uint64_t bytes(const void* data, std::size_t len) noexcept {
    const Key& k = process_key();
    return hash::siphash13(k.k0, k.k1, data, len);
}

}  // namespace kiv::keyed

namespace kiv {

// The hasher of tables keyed by an integer id. Marked avalanching: boost's flat tables then use
// the value as it is, without a second mix. Not noexcept on purpose: libstdc++'s unordered
// containers then keep each node's hash, so a lookup that walks a bucket compares stored hashes
// instead of hashing its neighbours again.
struct KeyedIdHash {
    using is_avalanching = void;
    std::size_t operator()(std::uint64_t id) const { return static_cast<std::size_t>(keyed::words(id)); }
};

}  // namespace kiv
