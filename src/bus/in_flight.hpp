#pragma once
// Counts the calls in progress on one object (the ingest calls on a bus) so that a shutdown can
// wait for them, without a shared read-modify-write per call: each thread marks its own slot, and
// the stopping side pays for the fence (util/asymmetric_fence.hpp).
//
// A caller enters, then reads the stop flag; the stopping side sets the flag, calls
// begin_stop(), then waits for busy() to reach 0 with wait_idle (a task) or wait_idle_blocking
// (a thread). Either the caller sees the flag or the stopping side sees the caller's mark. Once
// the stop has begun, each call that leaves wakes the waiter, so the wait ends with the last call
// instead of on a timer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace kiv {

class InFlightGuard {
public:
    struct alignas(128) Slot {
        std::atomic<std::uint64_t> depth{0};
    };

    // Threads beyond max_slots share one slot, paying a read-modify-write per call.
    explicit InFlightGuard(std::size_t max_slots = 1024);
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;

    // Marks a call of the calling thread in progress; pass the result to leave().
    Slot* enter() noexcept;
    void leave(Slot* slot) noexcept;

    // Called by the stopping side after it set its flag and before it reads busy().
    static void fence_for_stop() noexcept;
    // The same, and from now on calls that leave wake the waits below.
    void begin_stop() noexcept;
    // After begin_stop: waits until busy() reads 0 (true) or `budget` has passed (false).
    rt::Task<bool> wait_idle(std::chrono::nanoseconds budget);
    bool wait_idle_blocking(std::chrono::nanoseconds budget);
    // Calls in progress now.
    std::uint64_t busy() const noexcept;
    // Slots given to threads so far (for tests).
    std::size_t slot_count() const noexcept;

private:
    Slot* slot_for_this_thread() noexcept;
    void wake_stopper() noexcept;

    const std::uint64_t id_;
    const std::size_t max_slots_;
    mutable std::mutex mu_;
    std::deque<Slot> slots_;  // stable addresses
    std::unordered_map<std::thread::id, Slot*> by_thread_;
    Slot shared_;
    // Read by every leave; written once, by begin_stop.
    alignas(128) std::atomic<bool> stopping_{false};
    rt::Notify stop_task_wake_;
    std::mutex stop_mu_;
    std::condition_variable stop_thread_wake_;
};

}  // namespace kiv
