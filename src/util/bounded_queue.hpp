#pragma once
// A lock-free multi-producer, multi-consumer queue with an exact capacity. moodycamel's queue has no
// capacity of its own, so places are counted here: a push claims a place first, so the queue never
// holds more than `capacity` values. FIFO per producer only, as the underlying queue.
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include <concurrentqueue.h>

namespace kiv {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : BoundedQueue(capacity, capacity) {}
    // Room for `preallocate` values is made at once, the rest as the queue fills: a queue that is
    // mostly empty then costs little memory.
    BoundedQueue(std::size_t capacity, std::size_t preallocate) : q_(preallocate), capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Moves `v` in unless the queue is full (or out of memory); `v` is left untouched then.
    bool try_push(T& v) noexcept {
        std::size_t n = count_.load(std::memory_order_relaxed);
        do {
            if (n >= capacity_) return false;
        } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
        if (!q_.enqueue(std::move(v))) {
            count_.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

    std::optional<T> try_pop() {
        T v;
        if (!q_.try_dequeue(v)) return std::nullopt;
        count_.fetch_sub(1, std::memory_order_relaxed);
        return v;
    }

    // Takes up to `max` values into `out`; returns how many.
    std::size_t try_pop_bulk(T* out, std::size_t max) noexcept {
        const std::size_t got = q_.try_dequeue_bulk(out, max);
        if (got != 0) count_.fetch_sub(got, std::memory_order_relaxed);
        return got;
    }

    // Values held (exact once concurrent pushes and pops have finished).
    std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }
    bool empty() const noexcept { return size() == 0; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    moodycamel::ConcurrentQueue<T> q_;
    std::atomic<std::size_t> count_{0};
    const std::size_t capacity_;
};

}  // namespace kiv
