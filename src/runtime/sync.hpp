#pragma once
// Asynchronous synchronisation primitives. All are safe to use from many threads at once, and every
// waiting operation is cancellable (it then throws boost::system::system_error(operation_aborted)).
// An object must outlive the tasks waiting on it, and the runtime they run on must outlive both.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/wait.hpp"

namespace kiv::rt {

// Wakes tasks. notify_one() wakes one waiting task, or, when none waits, stores a single permit that the
// next notified() consumes at once. notify_waiters() wakes every task waiting right now and stores nothing.
class Notify {
public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  Task<void> notified();
  // As notified(), for at most `d`: true when notified (or a permit was stored), false when the time
  // ran out. Needs no second task and throws nothing on the time-out.
  Task<bool> notified_for(std::chrono::nanoseconds d);

private:
  std::mutex mu_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

// A one-way latch: once fired it stays fired, and every wait (past or future) completes.
class LatchedNotify {
public:
  LatchedNotify() = default;
  LatchedNotify(const LatchedNotify&) = delete;
  LatchedNotify& operator=(const LatchedNotify&) = delete;

  void fire();
  bool is_fired() const;
  Task<void> wait();
  // As wait(), for at most `d`: true when the latch has fired, false when the time ran out.
  Task<bool> wait_for(std::chrono::nanoseconds d);

private:
  mutable std::mutex mu_;
  bool fired_ = false;
  detail::WaitList waiters_;
};

// Counts events and lets tasks wait for the next one: a task reads count(), looks at whatever the
// events change, and if it must wait, waits until the count has moved past what it read. No event is
// lost between the read and the wait. notify_all() takes no lock while nobody waits.
class EventCount {
public:
  EventCount() = default;
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  std::uint64_t count() const noexcept { return count_.load(std::memory_order_seq_cst); }
  // Counts one event and wakes every task waiting for it.
  void notify_all();
  // Returns true once the count differs from `seen`, false when `d` passed first.
  Task<bool> wait_past_for(std::uint64_t seen, std::chrono::nanoseconds d);

private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::size_t> waiting_{0};  // an upper bound of the queued waiters
  std::mutex mu_;
  detail::WaitList waiters_;
};

class Semaphore;

// Holds permits of a Semaphore and gives them back when dropped.
class SemaphorePermit {
public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  bool holds() const noexcept { return sem_ != nullptr; }
  // Gives the permits back now.
  void release() noexcept;
  // Keeps the permits taken for good (they are not given back).
  void forget() noexcept;

private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* s, std::size_t n) noexcept : sem_(s), count_(n) {}
  Semaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

// A counting semaphore; waiters are served first come, first served.
class Semaphore {
public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<SemaphorePermit> acquire();
  // Takes one permit without waiting; the caller gives it back with release().
  bool try_acquire();
  std::optional<SemaphorePermit> try_acquire_permit();
  void release(std::size_t n = 1);
  std::size_t available() const;

private:
  mutable std::mutex mu_;
  std::size_t permits_;
  detail::WaitList waiters_;
};

class AsyncMutex;

// Holds an AsyncMutex locked; unlocks when dropped.
class AsyncLockGuard {
public:
  AsyncLockGuard(AsyncLockGuard&&) noexcept = default;
  AsyncLockGuard& operator=(AsyncLockGuard&&) noexcept = default;
  void unlock() noexcept { permit_.release(); }
  bool owns_lock() const noexcept { return permit_.holds(); }

private:
  friend class AsyncMutex;
  explicit AsyncLockGuard(SemaphorePermit p) noexcept : permit_(std::move(p)) {}
  SemaphorePermit permit_;
};

// A mutex that suspends the task instead of blocking the thread; fair (first come, first served).
class AsyncMutex {
public:
  AsyncMutex() : sem_(1) {}
  Task<AsyncLockGuard> lock();
  std::optional<AsyncLockGuard> try_lock();

private:
  Semaphore sem_;
};

}  // namespace kiv::rt
