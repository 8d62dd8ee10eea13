#pragma once
// Asynchronous synchronisation primitives. All are safe to use from many threads at once, and every
// waiting operation is cancellable (it then throws boost::system::system_error(operation_aborted)).
// An object must outlive the tasks waiting on it, and the runtime they run on must outlive both.
#include <cstddef>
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

private:
  mutable std::mutex mu_;
  bool fired_ = false;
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
