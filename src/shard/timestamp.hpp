#pragma once
// Per-shard insertion timestamps: nanoseconds since the shard was created, strictly increasing
// even when the clock stands still or two callers race.
#include <atomic>
#include <cstdint>

namespace kiv {

class TimestampGenerator {
public:
    using ClockFn = std::uint64_t (*)() noexcept;

    // The clock defaults to the monotonic clock in nanoseconds; tests may pass their own.
    explicit TimestampGenerator(ClockFn clock = nullptr) noexcept;

    // The next timestamp (at least 1). Stops the process when the 64-bit space is exhausted.
    std::uint64_t next() noexcept { return next_from(clock_()); }
    // As next(), with a reading of this generator's clock taken by the caller (so the caller can
    // read the clock before it takes a lock). Retries read the clock afresh.
    std::uint64_t next_from(std::uint64_t reading) noexcept;
    std::uint64_t read_clock() const noexcept { return clock_(); }
    std::uint64_t last() const noexcept { return last_.load(std::memory_order_acquire); }

private:
    ClockFn clock_;
    std::uint64_t base_;
    std::atomic<std::uint64_t> last_{0};
};

}  // namespace kiv
