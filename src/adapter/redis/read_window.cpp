/*
 * Holds at most one window of already read entries per shard, so a later read can continue from
 * memory. `keep` stores a window and `take_whole` or `take` moves it out, so each window is served
 * once. The map, the age list and the byte total change together under one mutex.
 */
#include "adapter/redis/read_window.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kiv::redis {

void EntryId::assign(std::string_view text) {
    if (text.size() <= kInline) {
        if (!text.empty()) std::memcpy(inline_, text.data(), text.size());
        heap_.clear();
    } else {
        heap_.assign(text);
    }
    // Set last: if the heap assignment throws, the old size still stands.
    size_ = text.size();
}

std::size_t ReadWindows::cost(const std::vector<WalkedEntry>& entries) noexcept {
    std::size_t n = 0;
    for (const WalkedEntry& e : entries) n += sizeof(WalkedEntry) + e.event.id.heap_bytes() + e.event.raw.size();
    return n;
}

// The caller holds `mu_`. The stored byte count is subtracted, so this still works after the
// entries were moved out.
void ReadWindows::drop_locked(std::unordered_map<std::uint16_t, Window>::iterator it) {
    bytes_ -= it->second.bytes;
    age_order_.erase(it->second.age_pos);
    windows_.erase(it);
}

std::optional<ReadWindows::Taken> ReadWindows::take_whole(std::uint16_t shard,
                                                          const std::optional<std::string>& after) {
    std::lock_guard lk(mu_);
    auto it = windows_.find(shard);
    if (it == windows_.end()) return std::nullopt;
    Window& w = it->second;
    std::size_t start = 0;
    if (w.after != after) {
        if (!after) return std::nullopt;
        // From the end: a poll that returned the whole window comes back with its last id.
        auto hit = std::find_if(w.entries.rbegin(), w.entries.rend(),
                                [&](const WalkedEntry& e) { return e.event.id == *after; });
        if (hit == w.entries.rend()) return std::nullopt;
        // Index just past the match: with ids 6, 7, 8 and `after` 7, start is 2 and only 8 is
        // left. A miss returns earlier and leaves the window in place.
        start = static_cast<std::size_t>(w.entries.rend() - hit);
    }
    Taken out{std::move(w.entries), start};
    drop_locked(it);
    return out;
}

std::optional<std::vector<WalkedEntry>> ReadWindows::take(std::uint16_t shard,
                                                          const std::optional<std::string>& after) {
    auto taken = take_whole(shard, after);
    if (!taken) return std::nullopt;
    taken->entries.erase(taken->entries.begin(), taken->entries.begin() + static_cast<std::ptrdiff_t>(taken->start));
    return std::move(taken->entries);
}

void ReadWindows::keep(std::uint16_t shard, std::optional<std::string> after, std::vector<WalkedEntry> entries) {
    const std::size_t bytes = cost(entries);
    std::lock_guard lk(mu_);
    // The shard's old window goes even when the new one is then refused.
    if (auto it = windows_.find(shard); it != windows_.end()) drop_locked(it);
    // Refusing oversized windows here means the loop below can always make room.
    if (entries.empty() || bytes > budget_) return;
    const auto now = Clock::now();
    // Oldest first: drop what has not been read again for a while, then what the budget needs.
    while (!age_order_.empty()) {
        auto oldest = windows_.find(age_order_.front());
        // With a budget of 100, 40 and 50 held and 30 arriving, dropping the 40 leaves 80, which
        // fits.
        if (now - oldest->second.kept <= max_age_ && bytes_ + bytes <= budget_) break;
        drop_locked(oldest);
    }
    age_order_.push_back(shard);
    windows_[shard] = Window{std::move(after), std::move(entries), bytes, now, std::prev(age_order_.end())};
    bytes_ += bytes;
}

std::size_t ReadWindows::bytes_held() const {
    std::lock_guard lk(mu_);
    return bytes_;
}

std::size_t ReadWindows::windows_held() const {
    std::lock_guard lk(mu_);
    return windows_.size();
}

}  // namespace kiv::redis
