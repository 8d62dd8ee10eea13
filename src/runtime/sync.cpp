#include "runtime/sync.hpp"

#include <chrono>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kiv::rt {

using detail::Wake;

namespace {
[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}
}  // namespace

void Notify::notify_one() {
  std::lock_guard lk(mu_);
  if (!waiters_.empty()) {
    waiters_.wake_one(Wake::Signalled);
  } else {
    permit_ = true;
  }
}

void Notify::notify_waiters() {
  std::lock_guard lk(mu_);
  waiters_.wake_all(Wake::Signalled);
}

Task<void> Notify::notified() {
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    co_return;
  }
  co_await detail::wait_on(waiters_, std::move(lk));
}

Task<bool> Notify::notified_for(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    co_return true;
  }
  co_return co_await detail::wait_on_for(waiters_, std::move(lk), d) == Wake::Signalled;
}

void LatchedNotify::fire() {
  std::lock_guard lk(mu_);
  fired_ = true;
  waiters_.wake_all(Wake::Signalled);
}

bool LatchedNotify::is_fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

Task<void> LatchedNotify::wait() {
  std::unique_lock lk(mu_);
  if (fired_) co_return;
  co_await detail::wait_on(waiters_, std::move(lk));
}

Task<bool> LatchedNotify::wait_for(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  if (fired_) co_return true;
  co_return co_await detail::wait_on_for(waiters_, std::move(lk), d) == Wake::Signalled;
}

void EventCount::notify_all() {
  // Pairs with the waiter's store of `waiting_` before its read of the count (both sequentially
  // consistent): either this sees the waiter, or the waiter sees the new count.
  count_.fetch_add(1, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lk(mu_);
  waiters_.wake_all(Wake::Signalled);
  waiting_.store(0, std::memory_order_relaxed);
}

Task<bool> EventCount::wait_past_for(std::uint64_t seen, std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    std::unique_lock lk(mu_);
    waiting_.store(waiters_.size() + 1, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) != seen) {
      waiting_.store(waiters_.size(), std::memory_order_relaxed);
      co_return true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      waiting_.store(waiters_.size(), std::memory_order_relaxed);
      co_return false;
    }
    // A notifier that counted before `seen` was read may wake this waiter after it queued: such a
    // wake-up brings nothing new, so the wait goes on for what is left of `d`.
    if (co_await detail::wait_on_for(waiters_, std::move(lk), left) != Wake::Signalled) co_return count() != seen;
  }
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : sem_(std::exchange(o.sem_, nullptr)), count_(std::exchange(o.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::exchange(o.sem_, nullptr);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
  if (sem_ != nullptr) {
    // release() only locks and posts wake-ups; a failure there is fatal inside, never thrown.
    std::exchange(sem_, nullptr)->release(std::exchange(count_, 0));
  }
}

void SemaphorePermit::forget() noexcept {
  sem_ = nullptr;
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Task<SemaphorePermit> Semaphore::acquire() {
  std::unique_lock lk(mu_);
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    co_return SemaphorePermit(this, 1);
  }
  // Signalled: the releaser handed its permit straight to this waiter.
  if (co_await detail::wait_on(waiters_, std::move(lk)) != Wake::Signalled) throw_aborted();
  co_return SemaphorePermit(this, 1);
}

bool Semaphore::try_acquire() {
  std::lock_guard lk(mu_);
  // Waiters come first: taking a permit past them would starve them.
  if (permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

std::optional<SemaphorePermit> Semaphore::try_acquire_permit() {
  if (!try_acquire()) return std::nullopt;
  return SemaphorePermit(this, 1);
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lk(mu_);
  while (n > 0 && !waiters_.empty()) {
    waiters_.wake_one(Wake::Signalled);
    --n;
  }
  permits_ = (std::numeric_limits<std::size_t>::max() - permits_ < n) ? std::numeric_limits<std::size_t>::max()
                                                                      : permits_ + n;
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(mu_);
  return permits_;
}

Task<AsyncLockGuard> AsyncMutex::lock() { co_return AsyncLockGuard(co_await sem_.acquire()); }

std::optional<AsyncLockGuard> AsyncMutex::try_lock() {
  auto p = sem_.try_acquire_permit();
  if (!p) return std::nullopt;
  return AsyncLockGuard(std::move(*p));
}

}  // namespace kiv::rt
