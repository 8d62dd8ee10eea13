/*
 * Collects one shard's events in a buffer and cuts it into numbered batches. Both ways in,
 * add_events and buffer_with_room, end in commit_appended, which stamps the start of a batch,
 * counts the events, adapts the threshold and closes by size or age. No timer runs here: an ageing
 * batch closes only inside a call, so the caller waits at most time_limit and then calls
 * check_timeout. Nothing is locked, so calls must not overlap.
 */
#include "shard/batch_worker.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>

#include "util/clock.hpp"

namespace kiv {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return (b != 0 && a > kU64Max / b) ? kU64Max : a * b;
}
// Zero and negative durations become 0; a plain cast would turn -1 into the largest u64.
std::uint64_t positive_ns(Duration d) noexcept { return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0; }

}  // namespace

// last_recompute_ calls clock_ while being initialised, so clock_ must stay declared ahead of it
// in the class.
BatchWorker::BatchWorker(std::uint16_t shard_id, const BatchConfig& config, std::uint64_t producer_nonce,
                         ClockFn clock)
    : shard_id_(shard_id),
      config_(config),
      max_delay_ns_(positive_ns(config.max_delay)),
      window_ns_(positive_ns(config.velocity_window)),
      clock_(clock ? clock : &clock::mono_ns),
      producer_nonce_(producer_nonce),
      last_recompute_(clock_()),
      current_batch_size_(config.min_size) {
    // The buffer gets its room with the first events: a shard that never sees one costs nothing.
}

void BatchWorker::fresh_buffer() {
    buffer_ = std::vector<InternalEvent>();
    try {
        // Room for a batch at the current threshold plus one drained vector: a normal batch never
        // reallocates, and a small threshold does not cost a max_size allocation per batch.
        const std::uint64_t threshold = config_.adaptive ? current_batch_size_ : config_.max_size;
        const std::uint64_t room = std::min<std::uint64_t>(config_.max_size, threshold + 1000);
        buffer_.reserve(static_cast<std::size_t>(room));
    } catch (const std::bad_alloc&) {
        // Grows as needed instead.
    }
}

Duration BatchWorker::time_limit() const noexcept {
    if (!has_open_batch()) return config_.max_delay;
    const std::uint64_t t = now();
    const std::uint64_t age = t > *batch_start_ ? t - *batch_start_ : 0;
    if (age >= max_delay_ns_) return Duration::zero();
    return Duration(static_cast<Duration::rep>(max_delay_ns_ - age));
}

void BatchWorker::record_sample(std::uint64_t t) {
    // The events are in the buffer already: a sample that finds no memory only makes the rate
    // estimate coarser, and must not keep them out of their batch.
    try {
        if (!samples_) samples_.emplace();
        samples_->emplace_back(t, total_events_);
    } catch (const std::bad_alloc&) {
        if (!samples_) return;
    }
    auto& samples = *samples_;
    // While the clock still reads less than one window, t - window_ns_ would wrap round and
    // discard good samples.
    if (t >= window_ns_) {
        const std::uint64_t cutoff = t - window_ns_;
        while (!samples.empty() && samples.front().first < cutoff) samples.pop_front();
    }
    while (samples.size() > kMaxSamples) samples.pop_front();

    if (t > last_recompute_ && t - last_recompute_ >= kRecomputeAfterNs) {
        std::uint64_t target = config_.min_size;
        if (samples.size() >= 2) {
            const auto& [t0, n0] = samples.front();
            const auto& [t1, n1] = samples.back();
            const std::uint64_t dt_ns = t1 > t0 ? t1 - t0 : 0;
            const double dt = static_cast<double>(dt_ns / 1'000'000'000ull) +
                              static_cast<double>(dt_ns % 1'000'000'000ull) / 1e9;
            const double dn = static_cast<double>(n1 > n0 ? n1 - n0 : 0);
            if (dt > 0.0) {
                const double r = dn / dt;
                if (r > 0.0) {
                    // Events per second divided by 200 is events per 5 ms: 1,000,000 a second
                    // gives a target of 5,000, before the clamp.
                    const double per_5ms = r / 200.0;
                    // Truncation towards zero, saturating at the largest u64.
                    target = per_5ms >= 18446744073709551616.0 ? kU64Max : static_cast<std::uint64_t>(per_5ms);
                    target = std::clamp<std::uint64_t>(target, config_.min_size, config_.max_size);
                }
            }
        }
        // Moves a quarter of the way to the target, which damps bursts: from 1,000 towards 5,000
        // gives (5,000 + 3,000) / 4 = 2,000. Without a measurable rate the target is min_size, so
        // the threshold decays.
        const std::uint64_t next = sat_add(target, sat_mul(3, current_batch_size_)) / 4;
        current_batch_size_ = std::clamp<std::uint64_t>(next, config_.min_size, config_.max_size);
        last_recompute_ = t;
    }
}

std::optional<Batch> BatchWorker::add_events(std::vector<InternalEvent> events) {
    const std::size_t n = events.size();
    if (n == 0) return check_timeout();
    // An empty buffer too small for the vector takes over its storage whole; otherwise the events
    // are moved across one by one.
    if (buffer_.empty() && buffer_.capacity() < n) {
        buffer_ = std::move(events);
    } else {
        buffer_.insert(buffer_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    }
    return commit_appended(n);
}

std::vector<InternalEvent>& BatchWorker::buffer_with_room(std::size_t more) {
    if (buffer_.capacity() == 0) fresh_buffer();
    // Doubling keeps repeated small requests from reallocating each time: with 1,990 of 2,000
    // slots used, asking for 20 reserves 4,000, not 2,010.
    if (buffer_.capacity() - buffer_.size() < more)
        buffer_.reserve(std::max(buffer_.size() + more, 2 * buffer_.capacity()));
    return buffer_;
}

std::optional<Batch> BatchWorker::commit_appended(std::size_t n) {
    // Must precede the size test below: with n = 0 an empty buffer would match it and start a
    // batch holding nothing.
    if (n == 0) return check_timeout();
    if (buffer_.size() == n) batch_start_ = now();  // these opened the batch
    total_events_ = sat_add(total_events_, n);

    std::uint64_t threshold = config_.max_size;
    if (config_.adaptive) {
        record_sample(now());
        threshold = current_batch_size_;
    }
    if (buffer_.size() < threshold) return check_timeout();
    return close();
}

std::optional<Batch> BatchWorker::check_timeout() {
    if (buffer_.empty() || !batch_start_) return std::nullopt;
    const std::uint64_t t = now();
    const std::uint64_t age = t > *batch_start_ ? t - *batch_start_ : 0;
    if (age >= max_delay_ns_) return close();
    return std::nullopt;
}

std::optional<Batch> BatchWorker::close_now() {
    if (buffer_.empty()) return std::nullopt;
    return close();
}

// Callers make sure the buffer is not empty. Sequence numbers run on from batch to batch: with
// next_sequence_ at 40, a batch of 10 gets first_sequence 40 and leaves 50 for the next.
Batch BatchWorker::close() {
    Batch b;
    b.events = std::move(buffer_);
    fresh_buffer();
    b.first_sequence = next_sequence_;
    next_sequence_ = sat_add(next_sequence_, b.events.size());
    batch_start_.reset();
    b.producer_nonce = producer_nonce_ == 0 ? 1 : producer_nonce_;
    b.shard_id = shard_id_;
    return b;
}

}  // namespace kiv
