#pragma once
// Which (subscriber node, channel) pairs this node has authorised. Built for the publish path:
// a fixed bit filter turns away pairs never allowed without a lock, and the pairs themselves are
// kept per channel (by channel hash, then by name), so the recipients of one publish are settled
// under one shared lock with one lookup each. Names are always compared in full, so two names
// sharing a hash are never confused.
#include <array>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/keyed_id_hash.hpp"

namespace kiv::mesh {

class AuthGuard {
public:
    static constexpr std::size_t kFilterBits = 32768;
    static constexpr std::uint64_t kBitMask = 0x7fff;

    AuthGuard();

    void allow_channel(std::uint64_t node, std::string_view channel);
    // The filter bits stay set; the exact entry of any name sharing the hash goes too.
    void revoke_channel(std::uint64_t node, std::string_view channel);
    bool is_authorized_full(std::uint64_t node, std::string_view channel) const;
    // Whether a publish on the channel may go to the node: both filter bits set and the pair in
    // the full set. A missing exact entry of an allowed pair is restored on the way.
    // `channel_hash` must be the name's channel hash (as its ChannelId carries it).
    bool admit(std::uint64_t node, std::string_view channel, std::uint16_t channel_hash);
    // Keeps, in order, the nodes that admit() passes for the channel, with the same effects as
    // admit() on each, under one shared lock for the whole list.
    void retain_admitted(std::string_view channel, std::uint16_t channel_hash, std::vector<std::uint64_t>& nodes);

    // The filter's two probe positions for (node, channel hash).
    static std::pair<std::uint32_t, std::uint32_t> probe_bits(std::uint64_t node, std::uint16_t channel_hash) noexcept;
    bool filter_bit(std::uint32_t bit) const noexcept;
    // Whether the exact set holds (node, channel hash).
    bool has_exact(std::uint64_t node, std::uint16_t channel_hash) const;

private:
    // The full set's pairs of one name: node -> whether the exact set holds (node, the name's
    // hash). The exact set is keyed by the hash alone, so that flag is the same in every name of
    // one hash that lists the node.
    struct Name {
        std::string text;
        boost::unordered_flat_map<std::uint64_t, bool, KeyedIdHash> nodes;
    };
    using Names = std::vector<Name>;  // the names of one hash: one, unless names collide
    struct alignas(64) Shard {
        mutable std::shared_mutex mu;
        boost::unordered_flat_map<std::uint16_t, Names> hashes;
    };
    static constexpr std::size_t kShards = 64;

    Shard& shard(std::uint16_t hash) noexcept { return shards_[hash % kShards]; }
    const Shard& shard(std::uint16_t hash) const noexcept { return shards_[hash % kShards]; }
    // The name's entry under its hash, or null; under the shard's lock.
    static const Name* find(const Shard& s, std::uint16_t hash, std::string_view channel);
    // Sets the node's exact flag under the hash in every name that lists it; under the
    // shard's exclusive lock.
    static void set_exact(Names& names, std::uint64_t node, bool exact);
    // Puts back the exact entry of an admitted pair whose entry went with a colliding name's
    // revoke, if the pair is still allowed.
    void restore_exact(std::uint64_t node, std::string_view channel, std::uint16_t hash);
    void set_bits(std::uint64_t node, std::uint16_t hash) noexcept;
    bool bits_set(std::uint64_t node, std::uint16_t hash) const noexcept;

    std::array<std::atomic<std::uint8_t>, kFilterBits / 8> filter_;
    std::array<Shard, kShards> shards_;
};

}  // namespace kiv::mesh
