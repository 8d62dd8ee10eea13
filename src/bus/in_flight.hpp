#pragma once
// Counts the calls in progress on one object (the ingest calls on a bus) so that a shutdown can
// wait for them, without a shared read-modify-write per call: each thread marks its own slot, and
// the stopping side pays for the fence (util/asymmetric_fence.hpp).
//
// A caller enters, then reads the stop flag; the stopping side sets the flag, calls
// fence_for_stop(), then waits for busy() to reach 0. Either the caller sees the flag or the
// stopping side sees the caller's mark.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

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
    // Calls in progress now.
    std::uint64_t busy() const noexcept;
    // Slots given to threads so far (for tests).
    std::size_t slot_count() const noexcept;

private:
    Slot* slot_for_this_thread() noexcept;

    const std::uint64_t id_;
    const std::size_t max_slots_;
    mutable std::mutex mu_;
    std::deque<Slot> slots_;  // stable addresses
    std::unordered_map<std::thread::id, Slot*> by_thread_;
    Slot shared_;
};

}  // namespace kiv
