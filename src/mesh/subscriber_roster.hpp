#pragma once
// Who has subscribed to which of this node's channels: plainly (every message) or as a member
// of a named queue group (the group's members take turns). The channel map and the per-peer
// reverse index are updated one after the other, each under its own locks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "identity/capability/locked_shards.hpp"
#include "mesh/channel_name.hpp"
#include "mesh/member_list.hpp"
#include "util/rw_spin_lock.hpp"

namespace kiv::mesh {

// One queue group of one channel. Its turn counter starts at 0 and is never reset; it is kept
// as the channel's dispatch count minus the count when the group was made (a group exists only
// while it has members, so every dispatch of its life advances it), so a dispatch moves one
// counter whatever the number of groups.
struct QueueGroup {
    MemberList members;
    std::uint64_t base = 0;
};

// The subscribers of one channel, under one lock.
class ChannelSubscribers {
public:
    // Takes the peer out of the plain set or out of the group holding it (deleting that group
    // when it has become empty); whether the peer was found.
    bool remove(std::uint64_t peer);
    // No plain member and no group with members.
    bool is_empty() const;

    std::vector<std::uint64_t> plain_members() const;
    // The group's members in its iteration order; nothing when there is no such group.
    std::optional<std::vector<std::uint64_t>> group_members(std::string_view group) const;
    // The group's turn counter; nothing when there is no such group.
    std::optional<std::uint64_t> group_turn(std::string_view group) const;
    std::size_t group_count() const;

private:
    friend class SubscriberRoster;
    using Groups = std::unordered_map<std::string, QueueGroup, capability::detail::TextHash, std::equal_to<>>;

    void add(std::uint64_t peer, const std::optional<std::string>& group);
    void recipients(std::vector<std::uint64_t>& out, const std::function<bool(std::uint64_t)>& unavailable,
                    std::vector<std::uint64_t>* left_out) const;
    bool remove_locked(std::uint64_t peer);

    mutable RwSpinLock mu_;
    MemberList members_;
    Groups groups_;
    // Dispatches so far; a group's turn is this less its base.
    mutable std::atomic<std::uint64_t> dispatches_{0};
};

class SubscriberRoster {
public:
    // Records the peer on the channel, plainly without a group name, else in that queue group;
    // a peer already subscribed in another way is moved. Adding the same way twice changes nothing.
    void add_with_mode(ChannelId channel, std::uint64_t peer, std::optional<std::string> group);
    // Takes the peer off the channel; deletes the channel's and the peer's entries that became empty.
    void remove(const ChannelId& channel, std::uint64_t peer);
    // Takes the peer off every channel; the channels it was on, in its set's iteration order
    // (none for a peer without any). Out of memory for the list, it throws and changes nothing.
    std::vector<ChannelId> remove_peer(std::uint64_t peer);
    // As remove_peer without the list, allocating nothing: a peer being forgotten is forgotten
    // whole, so its channels never keep a member nothing lists.
    void forget_peer(std::uint64_t peer) noexcept;
    bool is_subscribed(std::uint64_t peer, const ChannelId& channel) const;
    std::size_t channels_for_peer_count(std::uint64_t peer) const;
    // The recipients of one publish: every plain member, then one member of each non-empty
    // queue group in turn (each group's counter advances once per call). Empty for an unknown channel.
    // Members for which `unavailable` holds (failed peers: they stay members) are left out, and a
    // group whose turn falls on one passes it to the next available member. The plain members
    // left out go to `left_out` when given (a group's are not: the group is served by another).
    std::vector<std::uint64_t> dispatch_recipients(const ChannelId& channel,
                                                   const std::function<bool(std::uint64_t)>& unavailable = {},
                                                   std::vector<std::uint64_t>* left_out = nullptr) const;

    // The channel's subscribers, or nothing when it has no entry.
    std::shared_ptr<ChannelSubscribers> subscribers(const ChannelId& channel) const;
    // The channels that have an entry; the peers that have a set, with their channels.
    std::vector<ChannelId> channels() const;
    std::vector<std::pair<std::uint64_t, std::vector<ChannelId>>> peers() const;

private:
    struct U64Hash {
        std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(v); }
    };
    using ChannelSet = std::unordered_set<ChannelId>;

    // Deletes the channel's entry when, under the entry's exclusive lock, it is empty.
    void drop_if_empty(const ChannelId& channel);
    // Takes the peer's set out of the index and the peer off each channel in it; the set, or
    // nothing when the peer has none. Past `prepare(the set's size)`, which runs first (under the
    // peer's lock) so that a throw from it changes nothing, it allocates nothing.
    template <class Prepare>
    std::optional<ChannelSet> take_peer(std::uint64_t peer, Prepare&& prepare);

    capability::detail::LockedShards<ChannelId, std::shared_ptr<ChannelSubscribers>, std::hash<ChannelId>> channels_;
    capability::detail::LockedShards<std::uint64_t, ChannelSet, U64Hash> peer_channels_;
};

}  // namespace kiv::mesh
