#pragma once
// Entries a shard's last read walked, kept so that the next read from a position inside them is
// served from memory. A poll across shards reads more from each shard than it can return and
// cuts the rest off; the cursor it hands back then points into what was read, and the next
// poll would otherwise fetch and decode those entries again.
//
// Streams only grow at their end, so the entries after a kept position are still the stream's
// next entries as long as they exist; the reader checks that the last kept one does before it
// trusts the rest (a deleted or recreated stream fails that check).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "event/event.hpp"

namespace kiv::redis {

// A stream entry id held inline: a server's ids ("<ms>-<seq>", two 64-bit numbers) fit, so
// keeping one costs no allocation. A longer text is held on the heap.
class EntryId {
public:
    EntryId() = default;
    EntryId(std::string_view text) { assign(text); }
    EntryId& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    std::string_view view() const noexcept {
        return size_ <= kInline ? std::string_view(inline_, size_) : std::string_view(heap_);
    }
    operator std::string() const { return std::string(view()); }
    friend bool operator==(const EntryId& a, std::string_view b) noexcept { return a.view() == b; }
    // Bytes of memory held besides the object itself.
    std::size_t heap_bytes() const noexcept { return size_ <= kInline ? 0 : heap_.capacity(); }

private:
    static constexpr std::size_t kInline = 47;
    void assign(std::string_view text);

    std::size_t size_ = 0;
    char inline_[kInline];
    std::string heap_;  // used only past kInline
};

// A walked entry's event as kept: StoredEvent with its id inline.
struct KeptEvent {
    EntryId id;
    Bytes raw;
    std::uint64_t insertion_ts = 0;
    std::uint16_t shard_id = 0;

    StoredEvent stored() const { return StoredEvent{std::string(id.view()), raw, insertion_ts, shard_id}; }
};

// One walked stream entry: its id (in event.id) and, when its document was readable, the event.
struct WalkedEntry {
    KeptEvent event;
    bool usable = false;  // false: skipped on reading, only its position counts
};

class ReadWindows {
public:
    using Clock = std::chrono::steady_clock;

    // Memory all kept windows may hold together, and how long an untouched one is kept.
    static constexpr std::size_t kDefaultBudget = std::size_t{64} << 20;
    static constexpr Clock::duration kDefaultMaxAge = std::chrono::seconds(30);

    explicit ReadWindows(std::size_t budget = kDefaultBudget, Clock::duration max_age = kDefaultMaxAge)
        : budget_(budget), max_age_(max_age) {}

    // Removes the shard's window and returns its entries that follow `after` (absent: the
    // stream's start), when the window covers that position; nullopt otherwise. The entries
    // hold slices of the replies they were read from, which stay allocated while kept.
    std::optional<std::vector<WalkedEntry>> take(std::uint16_t shard, const std::optional<std::string>& after);

    // As take(), without removing the entries up to `after` from the vector: entries[start..]
    // follow it. Lets a reader release the rest when it suits it (not before its next request).
    struct Taken {
        std::vector<WalkedEntry> entries;
        std::size_t start = 0;
    };
    std::optional<Taken> take_whole(std::uint16_t shard, const std::optional<std::string>& after);

    // Keeps `entries`, the stream's entries right after `after`, as the shard's window. A window
    // larger than the whole budget is not kept; others make room by dropping the oldest.
    void keep(std::uint16_t shard, std::optional<std::string> after, std::vector<WalkedEntry> entries);

    std::size_t bytes_held() const;
    std::size_t windows_held() const;

private:
    struct Window {
        std::optional<std::string> after;
        std::vector<WalkedEntry> entries;
        std::size_t bytes = 0;
        Clock::time_point kept;
        std::list<std::uint16_t>::iterator age_pos;  // its place in age_order_
    };

    static std::size_t cost(const std::vector<WalkedEntry>& entries) noexcept;
    void drop_locked(std::unordered_map<std::uint16_t, Window>::iterator it);

    const std::size_t budget_;
    const Clock::duration max_age_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint16_t, Window> windows_;
    std::list<std::uint16_t> age_order_;  // shards of the kept windows, oldest first
    std::size_t bytes_ = 0;
};

}  // namespace kiv::redis
