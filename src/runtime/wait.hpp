#pragma once
// Building block of the synchronisation primitives: a FIFO of suspended coroutines, guarded by the
// owner's mutex. Waking a waiter never runs it inline (its resumption is posted to its own executor), so
// waking under the owner's lock is safe. A waiter may carry a hand-off slot (a pointer into its own frame)
// through which the waker passes a value or a permit directly: once woken, the waiter owns what was
// handed over even if it is cancelled an instant later, so nothing is lost to a cancellation race.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/task.hpp"

namespace kiv::rt::detail {

enum class Wake : std::uint8_t { Signalled, Closed, TimedOut };

struct WaitNode;

class WaitList {
public:
  WaitList() noexcept = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still queued are woken with Closed.
  ~WaitList();

  // All members below require the owner's mutex to be held.
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  // The hand-off slot of the oldest waiter (nullptr if it gave none). Requires !empty().
  void* front_slot() const noexcept;
  // Dequeues the oldest waiter and schedules its resumption with `how`. Requires !empty().
  void wake_one(Wake how) noexcept;
  void wake_all(Wake how) noexcept;

private:
  friend struct WaitNode;
  friend void link(WaitList&, WaitNode*) noexcept;
  friend bool unlink(WaitList&, WaitNode*) noexcept;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Queues the calling coroutine on `list` and releases `held` (the lock on the list owner's mutex) once it
// is queued. Resumes with how it was woken. When cancelled while still queued it leaves the queue and
// throws boost::system::system_error(operation_aborted).
Task<Wake> wait_on(WaitList& list, std::unique_lock<std::mutex> held, void* slot = nullptr);

// As wait_on, for at most `d`: once that has passed without a wake-up, the waiter leaves the queue and
// resumes with TimedOut. A wake-up and the time-out never both count; neither throws. This is the
// cheap way to wait for a signal or a timer, without a second task to race and cancel.
Task<Wake> wait_on_for(WaitList& list, std::unique_lock<std::mutex> held, std::chrono::nanoseconds d,
                       void* slot = nullptr);

// The size of the one allocation of its own that a timed wait makes as it starts (its record), so
// that a test can make exactly that allocation fail.
std::size_t timed_wait_record_size() noexcept;

}  // namespace kiv::rt::detail
