#pragma once
// At most a fixed number of events per key in each window, for keys that an attacker may choose
// (source addresses, node ids). A key's window starts with its first event after the previous
// window ended. Tracked keys cost memory: once `max_entries` are held, new keys are refused until
// a sweep (of keys quiet for two windows) frees room. Not synchronised: the owner locks it.
// Integer keys get the keyed id hash; any other key type must bring a hash that outsiders cannot
// steer (keyed, as util/keyed_id_hash.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "util/keyed_id_hash.hpp"

namespace kiv {

template <class Key, class Hash = KeyedIdHash>
class WindowLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // A sweep for size runs again only once the map has grown by this much since the last one:
    // otherwise a flood of fresh keys would pay a full sweep for every event.
    static constexpr std::size_t SWEEP_THRESHOLD = 4096;

    WindowLimiter(std::uint32_t max_per_window, Clock::duration window, std::size_t max_entries,
                  Clock::time_point now = Clock::now())
        : max_per_window_(max_per_window), window_(window), max_entries_(max_entries), last_sweep_(now) {}

    // Whether an event of `key` may go ahead now (it is counted either way).
    bool allow_at(const Key& key, Clock::time_point now) {
        if (now - last_sweep_ >= window_ ||
            (entries_.size() >= SWEEP_THRESHOLD && entries_.size() >= size_after_sweep_ + SWEEP_THRESHOLD)) {
            std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.window_start >= 2 * window_; });
            last_sweep_ = now;
            size_after_sweep_ = entries_.size();
        }
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            if (entries_.size() >= max_entries_) return false;
            it = entries_.emplace(key, Entry{0, now}).first;
        }
        Entry& e = it->second;
        if (now - e.window_start > window_) {
            e.count = 0;
            e.window_start = now;
        }
        if (e.count < std::numeric_limits<std::uint32_t>::max()) ++e.count;
        return e.count <= max_per_window_;
    }

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t count = 0;
        Clock::time_point window_start;
    };
    std::uint32_t max_per_window_;
    Clock::duration window_;
    std::size_t max_entries_;
    Clock::time_point last_sweep_;
    std::size_t size_after_sweep_ = 0;
    std::unordered_map<Key, Entry, Hash> entries_;
};

}  // namespace kiv
