#pragma once
// Which (subscriber node, channel) pairs this node has authorised. Built for the publish path:
// a fixed bit filter turns away pairs never allowed without a lock, an exact set keyed by the
// 16-bit channel hash serves the usual allowed case, and a set keyed by the channel name
// settles every admission, so two names sharing a hash are never confused.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/capability/locked_shards.hpp"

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

    // The filter's two probe positions for (node, channel hash).
    static std::pair<std::uint32_t, std::uint32_t> probe_bits(std::uint64_t node, std::uint16_t channel_hash) noexcept;
    bool filter_bit(std::uint32_t bit) const noexcept;
    bool has_exact(std::uint64_t node, std::uint16_t channel_hash) const;

private:
    // Both sets live in one table keyed by (node, channel hash): the exact set is a flag per
    // key, the full set the list of names under it (usually one; more only when names share a
    // hash). A pair's entries thus share one shard lock and one lookup, and the sets keep their
    // separate meaning: revoking a name clears the key's exact flag whatever names remain.
    struct Key {
        std::uint64_t node;
        std::uint16_t hash;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Entry {
        bool exact = false;
        std::vector<std::string> names;  // the full set's names for this key
        bool has(std::string_view name) const noexcept;
    };

    void set_bits(std::uint64_t node, std::uint16_t hash) noexcept;
    bool bits_set(std::uint64_t node, std::uint16_t hash) const noexcept;

    std::array<std::atomic<std::uint8_t>, kFilterBits / 8> filter_;
    capability::detail::LockedShards<Key, Entry, KeyHash, std::equal_to<>, 256> pairs_;
};

}  // namespace kiv::mesh
