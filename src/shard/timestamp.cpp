/*
 * Draws strictly increasing timestamps: next_from takes the larger of the elapsed time and last_ +
 * 1, then publishes it by compare-and-swap on last_, the state racing callers share.
 */
#include "shard/timestamp.hpp"

#include <fmt/format.h>

#include "shard/tsc_clock.hpp"
#include "util/fatal.hpp"
#include "util/spin_hint.hpp"

namespace kiv {

// base_ is read through clock_, so clock_ must stay declared before it.
TimestampGenerator::TimestampGenerator(ClockFn clock) noexcept
    : clock_(clock ? clock : &tsc::now_ns), base_(clock_()) {}

void TimestampGenerator::exhausted(std::uint64_t last, std::uint64_t elapsed) noexcept {
    if (last == kLastUsable) die("TimestampGenerator: timestamp space exhausted (u64::MAX)");
    die(fmt::format("TimestampGenerator: timestamp space exhausted (would return u64::MAX); last={}, now={}", last,
                    elapsed));
}

std::uint64_t TimestampGenerator::next_from(std::uint64_t reading) noexcept {
    for (bool first = true;; first = false) {
        const std::uint64_t elapsed = elapsed_at(first ? reading : clock_());
        std::uint64_t last = last_.load(std::memory_order_acquire);
        const std::uint64_t candidate = following(last, elapsed);
        // A lost race or a spurious failure changes nothing; the next round reloads last_, so
        // relaxed order suffices on failure.
        if (last_.compare_exchange_weak(last, candidate, std::memory_order_release, std::memory_order_relaxed))
            return candidate;
        spin_hint();
    }
}

}  // namespace kiv
