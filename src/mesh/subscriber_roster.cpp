/*
 * Keeps who subscribes to which channel, in two indexes that mirror each other: channel to its
 * subscribers, and peer to its set of channels. Within a channel a peer is either a plain member,
 * which gets every dispatch, or in one group, of which a dispatch picks a single member in turn.
 * Subscribing and unsubscribing change the channel side first and the peer index after it, while
 * removing a whole peer takes its set out of the index first and then visits the channels in it.
 * The two maps are accessed one after the other, never nested. Channel entries and groups that
 * lose their last member are deleted.
 */
#include "mesh/subscriber_roster.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kiv::mesh {

// Needs the exclusive lock. The search stops at the first hit because a peer has at most one place
// in the channel. Erasing the emptied group invalidates `it`, which is harmless only because the
// function returns right after.
bool ChannelSubscribers::remove_locked(std::uint64_t peer) {
    if (members_.erase(peer)) return true;
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        if (!it->second.members.erase(peer)) continue;
        if (it->second.members.empty()) groups_.erase(it);
        return true;
    }
    return false;
}

bool ChannelSubscribers::remove(std::uint64_t peer) {
    std::unique_lock lk(mu_);
    return remove_locked(peer);
}

bool ChannelSubscribers::is_empty() const {
    std::shared_lock lk(mu_);
    return members_.empty() && std::ranges::all_of(groups_, [](const auto& kv) { return kv.second.members.empty(); });
}

std::vector<std::uint64_t> ChannelSubscribers::plain_members() const {
    std::shared_lock lk(mu_);
    const auto ids = members_.ids();
    return {ids.begin(), ids.end()};
}

// No value means there is no such group. The ids are copied out while the lock is held, so the
// result stays valid when the group changes.
std::optional<std::vector<std::uint64_t>> ChannelSubscribers::group_members(std::string_view group) const {
    std::shared_lock lk(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return std::nullopt;
    const auto ids = it->second.members.ids();
    return std::vector<std::uint64_t>(ids.begin(), ids.end());
}

// The turn the next dispatch will use for this group, read without advancing the counter.
std::optional<std::uint64_t> ChannelSubscribers::group_turn(std::string_view group) const {
    std::shared_lock lk(mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return std::nullopt;
    return dispatches_.load(std::memory_order_relaxed) - it->second.base;
}

std::size_t ChannelSubscribers::group_count() const {
    std::shared_lock lk(mu_);
    return groups_.size();
}

// Puts the peer in exactly one place, moving it if it was elsewhere in the channel. Repeating a
// subscription returns early: removing and re-adding the sole member of a group would delete the
// group and restart its turns.
void ChannelSubscribers::add(std::uint64_t peer, const std::optional<std::string>& group) {
    std::unique_lock lk(mu_);
    if (group) {
        auto it = groups_.find(*group);
        if (it != groups_.end() && it->second.members.contains(peer)) return;
    } else if (members_.contains(peer)) {
        return;
    }
    remove_locked(peer);  // from wherever else it is
    if (!group) {
        members_.insert(peer);
        return;
    }
    auto [it, fresh] = groups_.try_emplace(*group);
    // The group counts its turns from here, so its first dispatch has turn 0 whatever the channel
    // dispatched before.
    if (fresh) it->second.base = dispatches_.load(std::memory_order_relaxed);
    try {
        it->second.members.insert(peer);
    } catch (...) {
        if (fresh) groups_.erase(it);  // no empty group left behind
        throw;
    }
}

// Pass `out` empty: without a filter the plain ids replace its content, with one they are
// appended. `left_out` collects only plain members, never skipped group members. `unavailable`
// runs under the shared lock, so it must not change this channel's subscriptions.
void ChannelSubscribers::recipients(std::vector<std::uint64_t>& out,
                                    const std::function<bool(std::uint64_t)>& unavailable,
                                    std::vector<std::uint64_t>* left_out) const {
    std::shared_lock lk(mu_);
    const auto plain = members_.ids();
    out.reserve(plain.size() + groups_.size());
    if (unavailable) {
        for (const std::uint64_t id : plain) {
            if (!unavailable(id)) {
                out.push_back(id);
            } else if (left_out) {
                left_out->push_back(id);
            }
        }
    } else {
        out.assign(plain.begin(), plain.end());
    }
    // Without groups the counter stays put; it counts only dispatches that had a group to serve.
    if (groups_.empty()) return;
    // Every group has members (an emptied group is deleted under the exclusive lock), so each
    // takes its turn. A peer is in one place per channel, so no pick repeats a listed id.
    const std::uint64_t n = dispatches_.fetch_add(1, std::memory_order_relaxed);
    for (const auto& [name, group] : groups_) {
        (void)name;
        // Never wraps below zero: `base` was read from the same counter under the exclusive lock.
        // With base 5 and n 8 the turn is 3, which in a group of three picks index 0.
        const std::uint64_t turn = n - group.base;
        const std::size_t len = group.members.size();
        // Turns fit 32 bits for the first four billion dispatches: a 32-bit division is cheaper.
        std::size_t at = turn <= UINT32_MAX && len <= UINT32_MAX
                             ? static_cast<std::uint32_t>(turn) % static_cast<std::uint32_t>(len)
                             : static_cast<std::size_t>(turn % len);
        if (unavailable) {
            // The turn passes on to the next member that is available; none: the group gets nothing.
            std::size_t skipped = 0;
            while (skipped < len && unavailable(group.members[(at + skipped) % len])) ++skipped;
            // Example: three members, `at` 2, and only index 2 unavailable gives skipped 1 and
            // moves the pick to (2 + 1) % 3 = 0. The turn counter is not touched by skipping.
            if (skipped == len) continue;
            at = (at + skipped) % len;
        }
        out.push_back(group.members[at]);
    }
}

void SubscriberRoster::add_with_mode(ChannelId channel, std::uint64_t peer, std::optional<std::string> group) {
    // Creating the entry and adding the peer share one write access, so `drop_if_empty` cannot
    // delete the new entry while it is still empty.
    channels_.write(channel, [&](auto& m) {
        auto it = m.find(channel);
        if (it == m.end()) it = m.emplace(channel, std::make_shared<ChannelSubscribers>()).first;
        it->second->add(peer, group);
    });
    // The peer index is updated after the channel entry is released.
    peer_channels_.write(peer, [&](auto& m) { m[peer].insert(std::move(channel)); });
}

// Emptiness is tested under the write access that erases, since a peer may have subscribed after
// the caller's removal.
void SubscriberRoster::drop_if_empty(const ChannelId& channel) {
    channels_.write(channel, [&](auto& m) {
        auto it = m.find(channel);
        if (it != m.end() && it->second->is_empty()) m.erase(it);
    });
}

void SubscriberRoster::remove(const ChannelId& channel, std::uint64_t peer) {
    // Read access to the map is enough here: the subscribers object has its own lock for its
    // members.
    channels_.read(channel, [&](const auto& m) {
        auto it = m.find(channel);
        if (it != m.end()) it->second->remove(peer);
    });
    peer_channels_.write(peer, [&](auto& m) {
        auto it = m.find(peer);
        if (it != m.end()) it->second.erase(channel);
    });
    drop_if_empty(channel);
    // A separate pass that looks again, so a set that gained a channel in the meantime is kept.
    peer_channels_.write(peer, [&](auto& m) {
        auto it = m.find(peer);
        if (it != m.end() && it->second.empty()) m.erase(it);
    });
}

// Returns the peer's former channels, or nothing if it had none. `prepare` gets their number
// before anything changes, so if it throws, both indexes are still intact.
template <class Prepare>
std::optional<SubscriberRoster::ChannelSet> SubscriberRoster::take_peer(std::uint64_t peer, Prepare&& prepare) {
    // The set is taken out whole and walked as it is: nothing to copy.
    std::optional<ChannelSet> set;
    peer_channels_.write(peer, [&](auto& m) {
        auto it = m.find(peer);
        if (it == m.end()) return;
        prepare(it->second.size());
        set.emplace(std::move(it->second));
        m.erase(it);
    });
    if (!set) return set;
    for (const ChannelId& channel : *set) {
        channels_.read(channel, [&](const auto& m) {
            auto it = m.find(channel);
            if (it != m.end()) it->second->remove(peer);
        });
        drop_if_empty(channel);
    }
    return set;
}

std::vector<ChannelId> SubscriberRoster::remove_peer(std::uint64_t peer) {
    std::vector<ChannelId> out;
    // Reserving inside `prepare` puts the allocation ahead of the removal; the moves below then
    // fit without growing the vector.
    auto set = take_peer(peer, [&](std::size_t n) { out.reserve(n); });
    if (!set) return out;
    // Nobody else holds the set now: its ids move out node by node, in its order.
    while (!set->empty()) out.push_back(std::move(set->extract(set->begin()).value()));
    return out;
}

void SubscriberRoster::forget_peer(std::uint64_t peer) noexcept {
    (void)take_peer(peer, [](std::size_t) noexcept {});
}

// Answered from the peer index alone. As `add_with_mode` fills that index last, a peer can already
// receive dispatches just before this turns true.
bool SubscriberRoster::is_subscribed(std::uint64_t peer, const ChannelId& channel) const {
    return peer_channels_.read(peer, [&](const auto& m) {
        auto it = m.find(peer);
        return it != m.end() && it->second.contains(channel);
    });
}

std::size_t SubscriberRoster::channels_for_peer_count(std::uint64_t peer) const {
    return peer_channels_.read(peer, [&](const auto& m) -> std::size_t {
        auto it = m.find(peer);
        return it == m.end() ? 0 : it->second.size();
    });
}

std::vector<std::uint64_t> SubscriberRoster::dispatch_recipients(const ChannelId& channel,
                                                                 const std::function<bool(std::uint64_t)>& unavailable,
                                                                 std::vector<std::uint64_t>* left_out) const {
    std::vector<std::uint64_t> out;
    channels_.read(channel, [&](const auto& m) {
        auto it = m.find(channel);
        if (it != m.end()) it->second->recipients(out, unavailable, left_out);
    });
    return out;
}

// The shared pointer keeps the object alive after its channel entry is dropped. A later
// subscription then creates a new object, which this pointer does not see.
std::shared_ptr<ChannelSubscribers> SubscriberRoster::subscribers(const ChannelId& channel) const {
    return channels_.read(channel, [&](const auto& m) -> std::shared_ptr<ChannelSubscribers> {
        auto it = m.find(channel);
        return it == m.end() ? nullptr : it->second;
    });
}

std::vector<ChannelId> SubscriberRoster::channels() const {
    std::vector<ChannelId> out;
    channels_.for_each_shard([&](const auto& m) {
        for (const auto& kv : m) out.push_back(kv.first);
    });
    return out;
}

std::vector<std::pair<std::uint64_t, std::vector<ChannelId>>> SubscriberRoster::peers() const {
    std::vector<std::pair<std::uint64_t, std::vector<ChannelId>>> out;
    peer_channels_.for_each_shard([&](const auto& m) {
        for (const auto& [peer, set] : m) out.emplace_back(peer, std::vector<ChannelId>(set.begin(), set.end()));
    });
    return out;
}

}  // namespace kiv::mesh
