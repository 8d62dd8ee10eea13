#pragma once
// The bus's shared counters and flags. Counters hit by every ingest call are striped over
// cache lines by thread, so producers on different threads do not contend on one line; a
// read sums the stripes.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kiv {

class StripedCounter {
public:
    static constexpr std::size_t kStripes = 16;

    // The stripe of the calling thread (fixed for the thread's life).
    static std::size_t stripe() noexcept;

    void add(std::uint64_t n, std::memory_order order = std::memory_order_relaxed) noexcept {
        cells_[stripe()].v.fetch_add(n, order);
    }
    // Adds to a given stripe (pair an add and a sub of one call on the same stripe).
    void add_at(std::size_t s, std::uint64_t n, std::memory_order order) noexcept { cells_[s].v.fetch_add(n, order); }
    void sub_at(std::size_t s, std::uint64_t n, std::memory_order order) noexcept { cells_[s].v.fetch_sub(n, order); }

    // The sum of the stripes (wrapping arithmetic, so stripes that went below zero cancel out).
    std::uint64_t load(std::memory_order order = std::memory_order_acquire) const noexcept {
        std::uint64_t sum = 0;
        for (const auto& c : cells_) sum += c.v.load(order);
        return sum;
    }

private:
    struct alignas(128) Cell {
        std::atomic<std::uint64_t> v{0};
    };
    std::array<Cell, kStripes> cells_{};
};

inline std::size_t StripedCounter::stripe() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
}

// Shared by the bus, its batch workers and the front ends' statistics. Relaxed additions.
struct BusCounters {
    StripedCounter events_ingested;
    StripedCounter events_dropped;
    std::atomic<std::uint64_t> batches_dispatched{0};
    std::atomic<std::uint64_t> events_dispatched{0};
    std::atomic<bool> loss_recorded{false};
    // Shard worker passes that threw (out of memory, say) and were given up; the worker went on
    // after each. A diagnostic for tests and debugging: the statistics do not carry it.
    std::atomic<std::uint64_t> worker_rounds_given_up{0};
};

}  // namespace kiv
