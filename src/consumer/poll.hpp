#pragma once
// The poll merge: reads events back out of the adapter across shards in one call, filters,
// optionally orders them by insertion timestamp, cuts at the limit and works out the next
// cursor so that no event that was read but not returned is skipped.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.hpp"
#include "event/error.hpp"
#include "event/event.hpp"
#include "consumer/filter.hpp"
#include "runtime/task.hpp"

namespace kiv::consumer {

// No shard is asked for more than this many events in one poll.
inline constexpr std::size_t kMaxPerShardLimit = 10000;

enum class ConsumeOrdering : std::uint8_t {
    None,         // "none": shards in list order, each shard in the adapter's order
    InsertionTs,  // "insertion_ts": by insertion_ts, then shard id, then position id
};

// Reads the front-end text "none" / "insertion_ts".
std::optional<ConsumeOrdering> parse_ordering(std::string_view text) noexcept;

struct ConsumeRequest {
    std::size_t limit = 0;                        // 0 returns at once with nothing
    std::optional<std::string> cursor;            // absent: the empty cursor
    std::shared_ptr<const Filter> filter;         // null: every event
    ConsumeOrdering ordering = ConsumeOrdering::None;
    std::optional<std::vector<std::uint16_t>> shards;  // absent: every shard of the bus
};

class ConsumerError {
public:
    enum class Kind : std::uint8_t { Adapter, InvalidCursor, InvalidFilter };

    static ConsumerError adapter(AdapterError e) { return ConsumerError(Kind::Adapter, {}, std::move(e)); }
    static ConsumerError invalid_cursor(std::string detail) {
        return ConsumerError(Kind::InvalidCursor, std::move(detail), std::nullopt);
    }
    static ConsumerError invalid_filter(std::string detail) {
        return ConsumerError(Kind::InvalidFilter, std::move(detail), std::nullopt);
    }

    Kind kind() const noexcept { return kind_; }
    // InvalidCursor / InvalidFilter: the detail text.
    const std::string& detail() const noexcept { return detail_; }
    // Adapter: the adapter's error.
    const std::optional<AdapterError>& adapter_error() const noexcept { return adapter_; }
    // "adapter error: {}", "invalid cursor: {}", "invalid filter: {}".
    std::string display() const;

    friend bool operator==(const ConsumerError&, const ConsumerError&) = default;

private:
    ConsumerError(Kind k, std::string d, std::optional<AdapterError> a)
        : kind_(k), detail_(std::move(d)), adapter_(std::move(a)) {}
    Kind kind_;
    std::string detail_;
    std::optional<AdapterError> adapter_;
};

using PollResult = std::expected<ConsumeResponse, ConsumerError>;

// Reads filter text for a poll; failures are InvalidFilter with the reader's detail.
std::expected<std::shared_ptr<const Filter>, ConsumerError> parse_filter(std::string_view text);

// One poll over the given shards (in this order) of `adapter`. Asks every shard at once,
// waits for all answers, and never fails because a shard failed (it is named in
// failed_shards). Fails only with InvalidCursor. The arguments are owned by the task, so
// the adapter stays alive until the poll ends.
rt::Task<PollResult> poll_merge(std::shared_ptr<Adapter> adapter, std::vector<std::uint16_t> shard_ids,
                                ConsumeRequest request);
// The same over shards 0 .. num_shards - 1.
rt::Task<PollResult> poll_merge(std::shared_ptr<Adapter> adapter, std::uint16_t num_shards, ConsumeRequest request);

// The poll side of a bus: its adapter and shard ids, immutable once built.
class PollMerger {
public:
    PollMerger(std::shared_ptr<Adapter> adapter, std::vector<std::uint16_t> shard_ids)
        : adapter_(std::move(adapter)), shard_ids_(std::move(shard_ids)) {}

    const std::vector<std::uint16_t>& shard_ids() const noexcept { return shard_ids_; }
    const std::shared_ptr<Adapter>& adapter() const noexcept { return adapter_; }

    // Safe to drop the merger while the returned task runs.
    rt::Task<PollResult> poll(ConsumeRequest request) const {
        return poll_merge(adapter_, shard_ids_, std::move(request));
    }

private:
    std::shared_ptr<Adapter> adapter_;
    std::vector<std::uint16_t> shard_ids_;
};

}  // namespace kiv::consumer
