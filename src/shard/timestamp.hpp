#pragma once
// Per-shard insertion timestamps: nanoseconds since the shard was created, strictly increasing
// even when the clock stands still or two callers race.
#include <atomic>
#include <cstdint>

namespace kiv {

class TimestampGenerator {
public:
    using ClockFn = std::uint64_t (*)() noexcept;

    // The clock defaults to the monotonic clock in nanoseconds, read through the processor's
    // counter where it can be (tsc::now_ns); tests may pass their own.
    explicit TimestampGenerator(ClockFn clock = nullptr) noexcept;

    // The next timestamp (at least 1). Stops the process when the 64-bit space is exhausted.
    std::uint64_t next() noexcept { return next_from(clock_()); }
    // As next(), with a reading of this generator's clock taken by the caller (so the caller can
    // read the clock before it takes a lock). Retries read the clock afresh.
    std::uint64_t next_from(std::uint64_t reading) noexcept;
    // As next_from, for a caller that is the only one drawing from this generator at the time
    // (a shard's producers draw under their lock): no compare-and-swap.
    std::uint64_t next_exclusive(std::uint64_t reading) noexcept {
        const std::uint64_t candidate = following(last_.load(std::memory_order_relaxed), elapsed_at(reading));
        last_.store(candidate, std::memory_order_release);
        return candidate;
    }
    std::uint64_t read_clock() const noexcept { return clock_(); }
    std::uint64_t last() const noexcept { return last_.load(std::memory_order_acquire); }

private:
    static constexpr std::uint64_t kLastUsable = ~std::uint64_t{0};
    [[noreturn]] static void exhausted(std::uint64_t last, std::uint64_t elapsed) noexcept;
    std::uint64_t elapsed_at(std::uint64_t reading) const noexcept { return reading > base_ ? reading - base_ : 0; }
    // The timestamp after `last` at `elapsed`: one more, or the elapsed time once that is ahead.
    // Stops the process when it would reach u64::MAX.
    static std::uint64_t following(std::uint64_t last, std::uint64_t elapsed) noexcept {
        if (last >= kLastUsable - 1 || elapsed >= kLastUsable) [[unlikely]] exhausted(last, elapsed);
        return elapsed > last + 1 ? elapsed : last + 1;
    }

    ClockFn clock_;
    std::uint64_t base_;
    std::atomic<std::uint64_t> last_{0};
};

}  // namespace kiv
