#pragma once
// Multi-producer, multi-consumer channels (bounded or unbounded) and one-shot replies.
//
// Values pass straight from a sender to a waiting receiver (and from a waiting sender into the queue)
// under the channel's lock, so a receive that is cancelled or times out never loses a value: either it
// got the value, or the value is still in the channel. close() wakes every waiting sender and receiver;
// values already queued can still be received after it.
//
// Plain OS threads (never runtime tasks) send with blocking_send / blocking_send_all, which park the
// thread while the channel is full; receives and close() wake them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/wait.hpp"

namespace kiv::rt {

template <class T>
class Channel {
public:
  // capacity: the number of values the queue holds before send waits; 0 means every send waits for a
  // receiver (rendezvous). Use make_channel / make_unbounded_channel.
  Channel(std::size_t capacity, bool bounded) : cap_(capacity), bounded_(bounded) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the channel is (or becomes) closed, the value is then dropped.
  Task<bool> send(T v) {
    std::unique_lock lk(mu_);
    if (closed_) co_return false;
    if (offer_locked(v)) co_return true;
    const auto how = co_await detail::wait_on(senders_, std::move(lk), &v);
    co_return how == detail::Wake::Signalled;  // Signalled: a receiver took `v`.
  }

  // False when full or closed; `v` is left untouched then. On success `v` is moved from.
  bool try_send(T& v) {
    std::lock_guard lk(mu_);
    return !closed_ && offer_locked(v);
  }

  // For a plain thread: sends `v`, blocking the thread while there is no room. False when the channel
  // is (or becomes) closed; the value is dropped then.
  bool blocking_send(T v) { return blocking_send_all(std::span<T>(&v, 1)) == 1; }

  // For a plain thread: sends the values in order, as many as there is room for under one lock, then
  // blocks the thread until a receive makes room for more. Returns how many were sent (moved from);
  // fewer than all only when the channel was closed.
  std::size_t blocking_send_all(std::span<T> vs) {
    std::unique_lock lk(mu_);
    std::size_t sent = 0;
    while (sent < vs.size() && !closed_) {
      if (offer_locked(vs[sent])) {
        ++sent;
        continue;
      }
      ++blocked_senders_;
      room_.wait(lk);
      --blocked_senders_;
    }
    return sent;
  }

  // The next value; std::nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    std::unique_lock lk(mu_);
    if (auto v = take_locked()) co_return v;
    if (closed_) co_return std::nullopt;
    if (blocked_senders_ > 0) room_.notify_all();  // rendezvous: a parked sender can hand over now
    std::optional<T> slot;
    const auto how = co_await detail::wait_on(receivers_, std::move(lk), &slot);
    if (how == detail::Wake::Signalled) co_return slot;
    co_return std::nullopt;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    return take_locked();
  }

  // As recv(), but std::nullopt also when `d` elapses first (and then no value was taken).
  Task<std::optional<T>> recv_for(std::chrono::nanoseconds d) {
    auto r = co_await timeout(d, recv());
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    receivers_.wake_all(detail::Wake::Closed);
    senders_.wake_all(detail::Wake::Closed);
    room_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Values queued (not counting senders still waiting for room).
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  // 0 for an unbounded channel's "no limit" as well as for a rendezvous channel; see is_bounded().
  std::size_t capacity() const noexcept { return cap_; }
  bool is_bounded() const noexcept { return bounded_; }

private:
  // Hands `v` to a waiting receiver or queues it if there is room.
  bool offer_locked(T& v) {
    if (!receivers_.empty()) {
      static_cast<std::optional<T>*>(receivers_.front_slot())->emplace(std::move(v));
      receivers_.wake_one(detail::Wake::Signalled);
      return true;
    }
    if (bounded_ && items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    return true;
  }

  // Takes the oldest value, refilling the queue from the oldest waiting sender.
  std::optional<T> take_locked() {
    if (!items_.empty()) {
      std::optional<T> v(std::move(items_.front()));
      items_.pop_front();
      if (!senders_.empty()) {
        items_.push_back(std::move(*static_cast<T*>(senders_.front_slot())));
        senders_.wake_one(detail::Wake::Signalled);
      } else if (blocked_senders_ > 0 && items_.size() <= low_water()) {
        room_.notify_all();
      }
      return v;
    }
    if (!senders_.empty()) {  // rendezvous: take straight from the sender
      std::optional<T> v(std::move(*static_cast<T*>(senders_.front_slot())));
      senders_.wake_one(detail::Wake::Signalled);
      return v;
    }
    return std::nullopt;
  }

  // A parked thread is woken once a few slots are free, not for every single one, so that a full
  // channel does not cost a thread wake-up per value.
  std::size_t low_water() const noexcept { return cap_ - std::max<std::size_t>(1, cap_ / 8); }

  mutable std::mutex mu_;
  std::deque<T> items_;
  const std::size_t cap_;
  const bool bounded_;
  bool closed_ = false;
  detail::WaitList receivers_;
  detail::WaitList senders_;
  std::condition_variable room_;  // parked plain-thread senders
  std::size_t blocked_senders_ = 0;
};

template <class T>
std::shared_ptr<Channel<T>> make_channel(std::size_t capacity) {
  return std::make_shared<Channel<T>>(capacity, true);
}

template <class T>
std::shared_ptr<Channel<T>> make_unbounded_channel() {
  return std::make_shared<Channel<T>>(0, false);
}

// The sending half of a one-shot reply: sends at most one value. Dropping it unsent tells the receiver
// that no value will come.
template <class T>
class OneShotSender {
public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when already sent or the receiver is gone.
  bool send(T v) {
    if (!ch_) return false;
    const bool ok = ch_->try_send(v);
    drop();
    return ok;
  }
  bool is_closed() const { return !ch_ || ch_->is_closed(); }

private:
  void drop() {
    if (ch_) ch_->close();
    ch_.reset();
  }
  std::shared_ptr<Channel<T>> ch_;
};

// The receiving half: recv() gives the value, or std::nullopt when the sender was dropped unsent.
template <class T>
class OneShotReceiver {
public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      if (ch_) ch_->close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~OneShotReceiver() {
    if (ch_) ch_->close();
  }

  Task<std::optional<T>> recv() {
    auto ch = ch_;  // keeps the channel alive across the suspension
    if (!ch) co_return std::nullopt;
    co_return co_await ch->recv();
  }
  Task<std::optional<T>> recv_for(std::chrono::nanoseconds d) {
    auto ch = ch_;
    if (!ch) co_return std::nullopt;
    co_return co_await ch->recv_for(d);
  }
  std::optional<T> try_recv() { return ch_ ? ch_->try_recv() : std::nullopt; }

private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T>
OneShot<T> make_oneshot() {
  auto ch = make_channel<T>(1);
  return OneShot<T>{OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

}  // namespace kiv::rt
