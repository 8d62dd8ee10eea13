#pragma once
// A reader-writer lock for critical sections of a few dozen instructions (a hash lookup, a field
// update): one atomic word and no system call on any path, where std::shared_mutex costs several
// atomic operations on its way in and out. Waiters spin briefly, then yield the processor, so a
// holder that was preempted costs them a reschedule rather than a burnt time slice. A waiting writer
// holds new readers back, so a stream of lookups cannot starve an update.
#include <atomic>
#include <cstdint>
#include <thread>

#include "util/spin_hint.hpp"

namespace kiv {

class RwSpinLock {
public:
    RwSpinLock() noexcept = default;
    RwSpinLock(const RwSpinLock&) = delete;
    RwSpinLock& operator=(const RwSpinLock&) = delete;

    void lock() noexcept {
        for (unsigned spins = 0;; pause(spins)) {
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & ~kWriterWaiting) == 0) {
                // Taking the lock also clears the waiting mark; another waiting writer sets it again.
                if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
                continue;
            }
            if ((s & kWriterWaiting) == 0) state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
        }
    }
    void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

    void lock_shared() noexcept {
        for (unsigned spins = 0;;) {
            const std::uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
            if ((s & (kWriter | kWriterWaiting)) == 0) return;
            state_.fetch_sub(1, std::memory_order_relaxed);
            // Wait with plain reads: a reader that kept announcing itself would keep a waiting
            // writer from ever seeing the lock free.
            do {
                pause(spins);
            } while ((state_.load(std::memory_order_relaxed) & (kWriter | kWriterWaiting)) != 0);
        }
    }
    void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

private:
    static constexpr std::uint32_t kWriter = 1u << 31;
    static constexpr std::uint32_t kWriterWaiting = 1u << 30;

    static void pause(unsigned& spins) noexcept {
        if (++spins < 64) {
            spin_hint();
        } else {
            std::this_thread::yield();
        }
    }

    std::atomic<std::uint32_t> state_{0};  // writer bit, writer-waiting bit, reader count
};

}  // namespace kiv
