#pragma once
// Turns the event vectors of one shard into batches: a batch closes when it reaches the size
// threshold (adaptive: following the measured event rate) or when max_delay has passed since
// its first events arrived. Owned and called by one task only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "event/config.hpp"
#include "event/event.hpp"

namespace kiv {

class BatchWorker {
public:
    using ClockFn = std::uint64_t (*)() noexcept;

    // The settings must be valid (1 <= min_size <= max_size, max_delay > 0). The clock defaults
    // to the monotonic clock in nanoseconds; tests may pass their own.
    BatchWorker(std::uint16_t shard_id, const BatchConfig& config, std::uint64_t producer_nonce,
                ClockFn clock = nullptr);

    // Takes the events (possibly none); returns the batch when one closed. All events of one
    // call go into the same batch, so a batch may exceed the threshold.
    std::optional<Batch> add_events(std::vector<InternalEvent> events);
    // For taking events straight into the open batch: the buffer, with room for `more` events
    // after those it holds. Append at most that many, then call commit_appended. Out of memory, it
    // throws with the buffer as it was.
    std::vector<InternalEvent>& buffer_with_room(std::size_t more);
    // The last n events of the buffer were appended by the caller (possibly none): they join the
    // open batch as one addition, exactly as add_events would take them. Does not fail for want of
    // memory, so appended events always join a batch.
    std::optional<Batch> commit_appended(std::size_t n);
    // The open batch when it has reached max_delay.
    std::optional<Batch> check_timeout();
    // Closes whatever the buffer holds, whatever its age (nothing when it is empty).
    std::optional<Batch> close_now();

    bool has_open_batch() const noexcept { return !buffer_.empty() && batch_start_.has_value(); }
    // How long the batch worker may wait for the next vector: what remains of max_delay for
    // the open batch (0 once reached), or max_delay when no batch is open.
    Duration time_limit() const noexcept;

    std::size_t buffered() const noexcept { return buffer_.size(); }
    std::uint64_t current_batch_size() const noexcept { return current_batch_size_; }
    std::uint64_t next_sequence() const noexcept { return next_sequence_; }
    std::uint64_t total_events() const noexcept { return total_events_; }
    std::size_t sample_count() const noexcept { return samples_ ? samples_->size() : 0; }

    static constexpr std::size_t kMaxSamples = 1024;
    static constexpr std::uint64_t kRecomputeAfterNs = 10'000'001;

private:
    Batch close();
    void fresh_buffer();
    void record_sample(std::uint64_t t);
    std::uint64_t now() const noexcept { return clock_(); }

    std::uint16_t shard_id_;
    BatchConfig config_;
    std::uint64_t max_delay_ns_;
    std::uint64_t window_ns_;
    ClockFn clock_;
    std::vector<InternalEvent> buffer_;
    std::optional<std::uint64_t> batch_start_;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t producer_nonce_;
    std::uint64_t total_events_ = 0;
    // (instant, total_events), oldest first; made with the first sample, since an empty deque
    // already allocates and most shards of a large bus never see an event.
    std::optional<std::deque<std::pair<std::uint64_t, std::uint64_t>>> samples_;
    std::uint64_t last_recompute_;
    std::uint64_t current_batch_size_;
};

}  // namespace kiv
