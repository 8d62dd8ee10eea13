#pragma once
// A set of node ids kept in one dense vector with an index of positions: listing the members is
// one copy and picking the n-th one load, where a hash set walks its slots; adding and removing
// take constant time (the last member moves into a removed one's place). Not thread-safe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/keyed_id_hash.hpp"

namespace kiv::mesh {

class MemberList {
public:
    bool contains(std::uint64_t id) const { return pos_.contains(id); }

    // True when the id was not there yet.
    bool insert(std::uint64_t id) {
        if (pos_.contains(id)) return false;
        ids_.push_back(id);
        try {
            pos_.emplace(id, ids_.size() - 1);
        } catch (...) {
            ids_.pop_back();
            throw;
        }
        return true;
    }

    // True when the id was there.
    bool erase(std::uint64_t id) {
        auto it = pos_.find(id);
        if (it == pos_.end()) return false;
        const std::size_t at = it->second;
        pos_.erase(it);
        const std::uint64_t last = ids_.back();
        ids_.pop_back();
        if (at < ids_.size()) {
            ids_[at] = last;
            pos_.find(last)->second = at;
        }
        return true;
    }

    std::size_t size() const noexcept { return ids_.size(); }
    bool empty() const noexcept { return ids_.empty(); }
    std::uint64_t operator[](std::size_t i) const noexcept { return ids_[i]; }
    // The members in list order: insertion order, but for the moves of removals.
    std::span<const std::uint64_t> ids() const noexcept { return ids_; }

private:
    std::vector<std::uint64_t> ids_;
    boost::unordered_flat_map<std::uint64_t, std::size_t, KeyedIdHash> pos_;
};

}  // namespace kiv::mesh
