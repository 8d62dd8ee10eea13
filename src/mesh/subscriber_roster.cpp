#include "mesh/subscriber_roster.hpp"

#include <algorithm>
#include <mutex>

namespace kiv::mesh {

namespace {

// The ids of a set in its iteration order, read under its lock.
std::vector<std::uint64_t> snapshot(const capability::detail::IdSet& set, std::shared_mutex& mu) {
    std::vector<std::uint64_t> out;
    std::shared_lock lk(mu);
    out.reserve(set.size());
    set.for_each([&](std::uint64_t id) { out.push_back(id); });
    return out;
}

}  // namespace

std::vector<std::uint64_t> QueueGroup::member_list() const { return snapshot(members, mu); }

bool ChannelSubscribers::remove(std::uint64_t peer) {
    {
        std::unique_lock lk(members_mu_);
        if (members_.erase(peer)) return true;
    }
    bool found = false;
    std::string emptied;
    std::shared_ptr<QueueGroup> emptied_group;
    {
        std::shared_lock lk(groups_mu_);
        for (const auto& [name, group] : groups_) {
            std::unique_lock glk(group->mu);
            if (!group->members.erase(peer)) continue;
            found = true;
            if (group->members.empty()) {
                emptied = name;
                emptied_group = group;
            }
            break;
        }
    }
    if (emptied_group) {
        // Delete the group only if it is still the same, still empty group now that the map is
        // held exclusively.
        std::unique_lock lk(groups_mu_);
        auto it = groups_.find(emptied);
        if (it != groups_.end() && it->second == emptied_group) {
            bool empty;
            {
                std::shared_lock glk(emptied_group->mu);
                empty = emptied_group->members.empty();
            }
            if (empty) groups_.erase(it);
        }
    }
    return found;
}

bool ChannelSubscribers::is_empty() const {
    {
        std::shared_lock lk(members_mu_);
        if (!members_.empty()) return false;
    }
    std::shared_lock lk(groups_mu_);
    return std::ranges::all_of(groups_, [](const auto& kv) {
        std::shared_lock glk(kv.second->mu);
        return kv.second->members.empty();
    });
}

std::vector<std::uint64_t> ChannelSubscribers::plain_members() const { return snapshot(members_, members_mu_); }

std::optional<std::vector<std::uint64_t>> ChannelSubscribers::group_members(std::string_view group) const {
    std::shared_lock lk(groups_mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return std::nullopt;
    return it->second->member_list();
}

std::optional<std::uint64_t> ChannelSubscribers::group_turn(std::string_view group) const {
    std::shared_lock lk(groups_mu_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return std::nullopt;
    return it->second->next.load(std::memory_order_relaxed);
}

std::size_t ChannelSubscribers::group_count() const {
    std::shared_lock lk(groups_mu_);
    return groups_.size();
}

void ChannelSubscribers::add(std::uint64_t peer, const std::optional<std::string>& group) {
    // The caller holds the channel's entry exclusively, so no other add, remove or dispatch
    // on this channel runs meanwhile.
    bool plain;
    {
        std::shared_lock lk(members_mu_);
        plain = members_.contains(peer);
    }
    if (plain) {
        if (!group) return;
        remove(peer);
    } else {
        std::optional<bool> in_requested;  // set when some group holds the peer
        {
            std::shared_lock lk(groups_mu_);
            for (const auto& [name, g] : groups_) {
                std::shared_lock glk(g->mu);
                if (g->members.contains(peer)) {
                    in_requested = group && name == *group;
                    break;
                }
            }
        }
        if (in_requested.value_or(false)) return;
        if (in_requested) remove(peer);
    }
    if (!group) {
        std::unique_lock lk(members_mu_);
        members_.insert(peer);
        return;
    }
    std::unique_lock lk(groups_mu_);
    auto it = groups_.find(*group);
    if (it == groups_.end()) it = groups_.emplace(*group, std::make_shared<QueueGroup>()).first;
    std::unique_lock glk(it->second->mu);
    it->second->members.insert(peer);
}

void ChannelSubscribers::recipients(std::vector<std::uint64_t>& out) const {
    std::shared_lock lk(members_mu_);
    out.reserve(members_.size() + 8);
    members_.for_each([&](std::uint64_t id) { out.push_back(id); });
    const std::size_t plain_end = out.size();
    std::shared_lock glk(groups_mu_);
    for (const auto& [name, group] : groups_) {
        (void)name;
        std::shared_lock mlk(group->mu);
        const std::size_t len = group->members.size();
        if (len == 0) continue;  // an empty group keeps its turn
        const std::uint64_t n = group->next.fetch_add(1, std::memory_order_relaxed);
        std::size_t at = static_cast<std::size_t>(n % len);
        std::uint64_t pick = 0;
        group->members.for_each([&](std::uint64_t id) {
            if (at-- == 0) pick = id;
        });
        // A pick already listed is not sent twice. The plain set answers for the plain part
        // (still held), the few earlier picks are compared one by one.
        if (members_.contains(pick)) continue;
        if (std::find(out.begin() + static_cast<std::ptrdiff_t>(plain_end), out.end(), pick) != out.end()) continue;
        out.push_back(pick);
    }
}

void SubscriberRoster::add_with_mode(ChannelId channel, std::uint64_t peer, std::optional<std::string> group) {
    channels_.write(channel, [&](auto& m) {
        auto it = m.find(channel);
        if (it == m.end()) it = m.emplace(channel, std::make_shared<ChannelSubscribers>()).first;
        it->second->add(peer, group);
    });
    // The peer index is updated after the channel entry is released.
    peer_channels_.write(peer, [&](auto& m) { m[peer].insert(std::move(channel)); });
}

void SubscriberRoster::drop_if_empty(const ChannelId& channel) {
    channels_.write(channel, [&](auto& m) {
        auto it = m.find(channel);
        if (it != m.end() && it->second->is_empty()) m.erase(it);
    });
}

void SubscriberRoster::remove(const ChannelId& channel, std::uint64_t peer) {
    channels_.read(channel, [&](const auto& m) {
        auto it = m.find(channel);
        if (it != m.end()) it->second->remove(peer);
    });
    peer_channels_.write(peer, [&](auto& m) {
        auto it = m.find(peer);
        if (it != m.end()) it->second.erase(channel);
    });
    drop_if_empty(channel);
    peer_channels_.write(peer, [&](auto& m) {
        auto it = m.find(peer);
        if (it != m.end() && it->second.empty()) m.erase(it);
    });
}

std::vector<ChannelId> SubscriberRoster::remove_peer(std::uint64_t peer) {
    std::optional<ChannelSet> set;
    peer_channels_.write(peer, [&](auto& m) {
        auto it = m.find(peer);
        if (it == m.end()) return;
        set.emplace(std::move(it->second));
        m.erase(it);
    });
    std::vector<ChannelId> out;
    if (!set) return out;
    out.reserve(set->size());
    while (!set->empty()) out.push_back(std::move(set->extract(set->begin()).value()));
    for (const ChannelId& channel : out) {
        channels_.read(channel, [&](const auto& m) {
            auto it = m.find(channel);
            if (it != m.end()) it->second->remove(peer);
        });
        drop_if_empty(channel);
    }
    return out;
}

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

std::vector<std::uint64_t> SubscriberRoster::dispatch_recipients(const ChannelId& channel) const {
    std::vector<std::uint64_t> out;
    channels_.read(channel, [&](const auto& m) {
        auto it = m.find(channel);
        if (it != m.end()) it->second->recipients(out);
    });
    return out;
}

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
