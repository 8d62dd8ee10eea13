#pragma once
// Lookups that bring their key's hash along: a table whose hasher is PrehashedLookup<Hash, K>
// takes the hash of a Prehashed<K> as it is, so a caller that already hashed the key (to choose a
// shard, or because it kept the hash) does not pay for the keyed hash twice.
#include <cstddef>
#include <type_traits>

namespace kiv {

template <class K>
struct Prehashed {
    const K& key;
    std::size_t hash;  // Hash{}(key) of the table's Hash
    friend bool operator==(const Prehashed& a, const K& b) { return a.key == b; }
};

namespace detail {
template <class H, class = void>
struct AvalancheMark {
    static constexpr bool value = false;
};
// boost's flat tables use the hash of an avalanching hasher as it is, without a second mix.
template <class H>
struct AvalancheMark<H, std::void_t<typename H::is_avalanching>> {
    using is_avalanching = void;
    static constexpr bool value = true;
};
}  // namespace detail

// The table's hasher: Hash for anything Hash takes, the carried hash for a Prehashed<K>. Use it
// with a transparent equality (std::equal_to<>).
template <class Hash, class K>
struct PrehashedLookup : detail::AvalancheMark<Hash> {
    using is_transparent = void;
    // Not noexcept on purpose: libstdc++'s unordered containers then keep each node's hash, so a
    // lookup that walks a bucket compares stored hashes instead of hashing its neighbours.
    template <class Q>
    std::size_t operator()(const Q& q) const {
        return Hash{}(q);
    }
    std::size_t operator()(const Prehashed<K>& p) const noexcept { return p.hash; }
};

}  // namespace kiv
