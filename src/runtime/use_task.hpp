#pragma once
// The completion token for Asio operations awaited in a task: `co_await timer.async_wait(rt::use_task)`
// behaves as with asio::use_awaitable (the same results, an error code thrown as system_error), and
// in one more way: an operation whose start throws (out of memory making its operation record, say)
// throws that exception into the awaiting task, at its co_await.
//
// With use_awaitable, Asio starts an operation after the awaiting coroutine has suspended and has
// handed its stack of frames to the operation's handler; a throw there passes the task by, up to
// the worker running it, and the frames are destroyed unfinished (a loop so ended stops unseen).
// Here the task keeps its stack until the start has returned: the operation gets a small handler
// that reaches the task through a record in a frame of its own, and only a start that succeeded
// takes the stack over. A start that throws leaves the task where it was, and the task resumes at
// once, throwing.
//
// An operation's start must leave no copy of the handler behind when it throws (Asio's I/O objects,
// timers and composed operations don't; ours keep to it too). Should one survive all the same, it
// is cut off from the task, so its later completion reaches nothing.
//
// This reaches into Asio's coroutine machinery (the frame a function awaited in a coroutine is
// given, and the handler that resumes a suspended stack): checked against Boost 1.81, which the
// static_assert below pins.
#include <atomic>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

#include "runtime/task.hpp"

static_assert(BOOST_VERSION / 100 == 1081, "use_task reaches into Asio's coroutine internals: check it against this Boost");

namespace kiv::rt {

struct UseTask {
  constexpr UseTask() noexcept = default;
};
inline constexpr UseTask use_task{};

namespace detail {

// What the task gets from an operation completing with (Args...), as use_awaitable gives it: a
// leading error code or exception is thrown when set; the rest is nothing, one value, or a tuple.
template <class... Ts>
struct OpValue {
  using type = std::tuple<Ts...>;
  static type take(std::tuple<Ts...>&& t) { return std::move(t); }
};
template <>
struct OpValue<> {
  using type = void;
  static void take(std::tuple<>&&) noexcept {}
};
template <class T>
struct OpValue<T> {
  using type = T;
  static T take(std::tuple<T>&& t) { return std::get<0>(std::move(t)); }
};

template <class... Args>
struct OpResult : OpValue<Args...> {};
template <class... Rest>
struct OpResult<boost::system::error_code, Rest...> {
  using type = typename OpValue<Rest...>::type;
  static type take(std::tuple<boost::system::error_code, Rest...>&& t) {
    if (std::get<0>(t)) throw boost::system::system_error(std::get<0>(t));
    return OpValue<Rest...>::take(std::apply(
        [](boost::system::error_code, Rest&&... rest) { return std::tuple<Rest...>(std::move(rest)...); },
        std::move(t)));
  }
};
template <class... Rest>
struct OpResult<std::exception_ptr, Rest...> {
  using type = typename OpValue<Rest...>::type;
  static type take(std::tuple<std::exception_ptr, Rest...>&& t) {
    if (std::get<0>(t)) std::rethrow_exception(std::get<0>(t));
    return OpValue<Rest...>::take(std::apply(
        [](std::exception_ptr, Rest&&... rest) { return std::tuple<Rest...>(std::move(rest)...); },
        std::move(t)));
  }
};

using Frame = boost::asio::detail::awaitable_frame_base<Executor>;
using Stack = boost::asio::detail::awaitable_thread<Executor>;
// Resumes a suspended stack at its top frame, as Asio's handler for an awaited operation does.
using Resumer = boost::asio::detail::awaitable_async_op_handler<void(), Executor>;

template <class... Args>
class OpHandler;

// One awaited operation's record, in the frame of run_op. Its states: the start is running; the
// stack was handed over (armed); the operation completed.
template <class... Args>
class OpCell {
public:
  OpCell(Executor ex, boost::asio::cancellation_slot slot) noexcept : executor_(std::move(ex)), slot_(slot) {}
  OpCell(const OpCell&) = delete;
  OpCell& operator=(const OpCell&) = delete;

  template <class Init>
  void start(Init& init, Frame* frame) noexcept {
    try {
      std::move(init)(OpHandler<Args...>(this));
    } catch (...) {
      failure_ = std::current_exception();
    }
    if (failure_ || dropped_) {
      if (live_ != nullptr) live_->cut_off();
      // Whatever the start registered for cancellation goes with it.
      slot_.clear();
      return;  // the stack stays with the task, which resumes at once
    }
    if (state_.load(std::memory_order_acquire) == kCompleted) {
      slot_.clear();
      return;
    }
    resumer_.emplace(frame->detach_thread(), no_result_);
    if (state_.exchange(kArmed, std::memory_order_acq_rel) == kCompleted) resume();
  }

  typename OpResult<Args...>::type take() {
    if (failure_) std::rethrow_exception(failure_);
    // Dropped by its start without a word: as if cancelled.
    if (!result_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    return OpResult<Args...>::take(std::move(*result_));
  }

private:
  friend class OpHandler<Args...>;
  static constexpr int kStarting = 0, kArmed = 1, kCompleted = 2;

  template <class... A>
  void complete(A&&... a) {
    live_ = nullptr;
    result_.emplace(std::forward<A>(a)...);
    if (state_.exchange(kCompleted, std::memory_order_acq_rel) == kArmed) resume();
  }

  // The operation was destroyed without completing (its context shut down, or its start dropped it).
  void abandon() noexcept {
    live_ = nullptr;
    if (state_.load(std::memory_order_acquire) == kStarting) {
      dropped_ = true;
      return;
    }
    // Gone with the stack, as Asio's own handlers go: it posts the unwinding of the frames (this
    // one among them) to the task's executor.
    auto r = std::move(*resumer_);
    resumer_.reset();
  }

  void resume() {
    auto r = std::move(*resumer_);
    resumer_.reset();
    r();  // may end this frame: nothing of it is touched after
  }

  Executor executor_;
  boost::asio::cancellation_slot slot_;
  std::atomic<int> state_{kStarting};
  OpHandler<Args...>* live_ = nullptr;  // the handler the operation holds now
  std::optional<std::tuple<std::decay_t<Args>...>> result_;
  std::exception_ptr failure_;
  bool dropped_ = false;
  std::optional<Resumer> resumer_;
  typename Resumer::result_type no_result_;
};

// The handler an operation is given. It carries its own copies of the task's executor and
// cancellation slot, so that asking it for them never depends on the record.
template <class... Args>
class OpHandler {
public:
  using executor_type = Executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  explicit OpHandler(OpCell<Args...>* cell) noexcept
      : cell_(cell), executor_(cell->executor_), slot_(cell->slot_) {
    cell_->live_ = this;
  }
  OpHandler(OpHandler&& o) noexcept
      : cell_(std::exchange(o.cell_, nullptr)), executor_(std::move(o.executor_)), slot_(o.slot_) {
    if (cell_ != nullptr) cell_->live_ = this;
  }
  OpHandler& operator=(OpHandler&&) = delete;
  ~OpHandler() {
    if (cell_ != nullptr) cell_->abandon();
  }

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  template <class... A>
  void operator()(A&&... a) {
    if (auto* c = std::exchange(cell_, nullptr)) c->complete(std::forward<A>(a)...);
  }

private:
  friend class OpCell<Args...>;
  void cut_off() noexcept { cell_ = nullptr; }

  OpCell<Args...>* cell_;
  Executor executor_;
  boost::asio::cancellation_slot slot_;
};

template <class... Args, class Init>
Task<typename OpResult<Args...>::type> run_op(Init init) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  OpCell<Args...> cell(ex, state.slot());
  // Run after this frame has suspended, with the stack still attached to it.
  co_await [&cell, &init](Frame* frame) -> Stack* {
    cell.start(init, frame);
    return nullptr;
  };
  co_return cell.take();
}

}  // namespace detail
}  // namespace kiv::rt

template <class R, class... Args>
class boost::asio::async_result<kiv::rt::UseTask, R(Args...)> {
public:
  using return_type = kiv::rt::Task<typename kiv::rt::detail::OpResult<std::decay_t<Args>...>::type>;

  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation initiation, kiv::rt::UseTask, InitArgs... args) {
    return kiv::rt::detail::run_op<std::decay_t<Args>...>(
        [initiation = std::move(initiation), ... args = std::move(args)](auto handler) mutable {
          std::move(initiation)(std::move(handler), std::move(args)...);
        });
  }
};
