#pragma once
// The executor every task runs on: a serial lane over an io_context. Functions given to one lane run
// one at a time, in the order they were given (a function given from inside the lane, with blocking
// allowed, runs at once, in place), each on whichever worker thread takes the lane up; different
// lanes run in parallel. This is what an Asio strand gives, made so that running out of memory
// never leaves anything broken:
// - making a lane is one allocation (make_serial), which either fails cleanly or leaves a lane that
//   needs no further memory to take its first function;
// - putting a lane on its context's queue never allocates (its queue record lives in the lane), so
//   a lane with work is always scheduled: a failure can only refuse the one function being given.
// (Asio's own strands, in 1.81, crash when memory runs out while one is made, and stall for good
// when it runs out while an idle one is scheduled from outside its context's threads.)
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>

#include "runtime/task.hpp"

namespace kiv::rt {

namespace detail {

// A function waiting in a lane. `call` runs it (or, with run == false, only destroys it), after
// giving its memory back.
struct SerialOp {
  SerialOp* next = nullptr;
  void (*call)(SerialOp*, bool run) = nullptr;
};

class SerialCore {
public:
  explicit SerialCore(boost::asio::io_context& ctx) noexcept;
  ~SerialCore();
  SerialCore(const SerialCore&) = delete;
  SerialCore& operator=(const SerialCore&) = delete;

  boost::asio::io_context& context() const noexcept { return *ctx_; }
  // Whether the calling thread is running a function of this lane (also further down its stack).
  bool running_here() const noexcept;

  // The lane's spare memory for one waiting function, when it is free and large enough; given back
  // before that function runs. Most functions given to a lane fit, so a lane seldom allocates.
  void* take_spare(std::size_t bytes) noexcept;
  void give_back_spare() noexcept;

  // Queues `op`; true when the lane was idle, and the caller must now schedule it. A lane whose
  // context has shut down destroys `op` instead.
  bool enqueue(SerialOp* op) noexcept;

  // Runs the functions queued when it starts, then schedules the lane again if more came meanwhile
  // (so that one busy lane never keeps a worker to itself).
  static void run(std::shared_ptr<SerialCore> self);
  // The lane's scheduling was destroyed unrun (its context is shutting down): what waits in the
  // lane is destroyed, and what is given to it later too.
  void abandon() noexcept;

  // The lane's one queue record on its context: at most one is ever outstanding.
  void* take_schedule_memory(std::size_t bytes) noexcept;
  void give_back_schedule_memory() noexcept;

  static constexpr std::size_t kSpareBytes = 64;
  static constexpr std::size_t kScheduleBytes = 64;

private:
  void schedule_again(std::shared_ptr<SerialCore> self) noexcept;

  boost::asio::io_context* ctx_;
  std::mutex mu_;
  SerialOp* head_ = nullptr;
  SerialOp* tail_ = nullptr;
  bool locked_ = false;  // scheduled or running
  bool shut_ = false;
  std::atomic<bool> spare_busy_{false};
  bool schedule_busy_ = false;  // touched only by whoever holds the lane (locked_)
  alignas(std::max_align_t) unsigned char spare_[kSpareBytes];
  alignas(std::max_align_t) unsigned char schedule_[kScheduleBytes];
};

// The allocator of a lane's queue record on its context.
template <class T>
struct ScheduleAllocator {
  using value_type = T;
  SerialCore* core;
  explicit ScheduleAllocator(SerialCore* c) noexcept : core(c) {}
  template <class U>
  ScheduleAllocator(const ScheduleAllocator<U>& o) noexcept : core(o.core) {}
  T* allocate(std::size_t n) noexcept { return static_cast<T*>(core->take_schedule_memory(n * sizeof(T))); }
  void deallocate(T*, std::size_t) noexcept { core->give_back_schedule_memory(); }
  template <class U>
  bool operator==(const ScheduleAllocator<U>& o) const noexcept {
    return core == o.core;
  }
};

// What the context runs to take the lane up. Destroyed unrun, it abandons the lane.
class SerialTurn {
public:
  explicit SerialTurn(std::shared_ptr<SerialCore> core) noexcept : core_(std::move(core)) {}
  SerialTurn(SerialTurn&&) noexcept = default;
  SerialTurn& operator=(SerialTurn&&) = delete;
  ~SerialTurn() {
    if (core_) core_->abandon();
  }
  void operator()() { SerialCore::run(std::move(core_)); }

private:
  std::shared_ptr<SerialCore> core_;
};

template <class F, class Alloc>
struct SerialFn final : SerialOp {
  template <class G>
  SerialFn(G&& g, SerialCore* spare_of, const Alloc& a) : fn(std::forward<G>(g)), spare(spare_of), alloc(a) {
    call = &SerialFn::invoke;
  }

  static void invoke(SerialOp* base, bool run) {
    auto* self = static_cast<SerialFn*>(base);
    F f(std::move(self->fn));
    SerialCore* const spare = self->spare;
    Alloc a(self->alloc);
    self->~SerialFn();
    if (spare != nullptr) {
      spare->give_back_spare();
    } else {
      typename std::allocator_traits<Alloc>::template rebind_alloc<SerialFn>(a).deallocate(self, 1);
    }
    if (run) f();
  }

  F fn;
  SerialCore* spare;
  [[no_unique_address]] Alloc alloc;
};

// Wraps `f` for the lane. A function that brings an allocator of its own (through the executor's
// allocator property, as asio::post passes a handler's associated allocator) is wrapped in memory
// from it; any other in the lane's spare memory when free, else in the thread's recycled blocks or
// on the heap. Out of memory, throws std::bad_alloc with `f` left as it was.
template <class F, class Alloc, class G>
SerialOp* make_serial_op(SerialCore& core, const Alloc& given, G&& g) {
  constexpr bool kDefault = std::is_same_v<Alloc, std::allocator<void>>;
  using A = std::conditional_t<kDefault, boost::asio::recycling_allocator<void>, Alloc>;
  using Op = SerialFn<F, A>;
  const A a = [&] {
    if constexpr (kDefault) {
      return A();
    } else {
      return given;
    }
  }();
  if constexpr (kDefault) {
    static_assert(alignof(Op) <= alignof(std::max_align_t));
    if (void* p = core.take_spare(sizeof(Op))) {
      try {
        return new (p) Op(std::forward<G>(g), &core, a);
      } catch (...) {
        core.give_back_spare();
        throw;
      }
    }
  }
  typename std::allocator_traits<A>::template rebind_alloc<Op> alloc(a);
  Op* p = alloc.allocate(1);
  try {
    return new (p) Op(std::forward<G>(g), nullptr, a);
  } catch (...) {
    alloc.deallocate(p, 1);
    throw;
  }
}

}  // namespace detail

template <class Inner>
class SerialExecutor {
public:
  using inner_executor_type = Inner;

  SerialExecutor(Inner inner, std::shared_ptr<detail::SerialCore> core) noexcept
      : inner_(std::move(inner)), core_(std::move(core)) {}

  template <class OtherInner>
  friend class SerialExecutor;

  Inner get_inner_executor() const noexcept { return inner_; }
  bool running_in_this_thread() const noexcept { return core_->running_here(); }

  template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const {
    if constexpr (std::is_convertible_v<Property, boost::asio::execution::blocking_t>) {
      const boost::asio::execution::blocking_t b = boost::asio::query(inner_, p);
      return b == boost::asio::execution::blocking.always ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly) : b;
    } else {
      return boost::asio::query(inner_, p);
    }
  }

  template <class Property>
    requires(boost::asio::can_require<const Inner&, Property>::value &&
             !std::is_convertible_v<Property, boost::asio::execution::blocking_t::always_t>)
  auto require(const Property& p) const {
    using Other = std::decay_t<typename boost::asio::require_result<const Inner&, Property>::type>;
    return SerialExecutor<Other>(boost::asio::require(inner_, p), core_);
  }

  template <class Property>
    requires(boost::asio::can_prefer<const Inner&, Property>::value &&
             !std::is_convertible_v<Property, boost::asio::execution::blocking_t::always_t>)
  auto prefer(const Property& p) const {
    using Other = std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>;
    return SerialExecutor<Other>(boost::asio::prefer(inner_, p), core_);
  }

  // Runs `f` in place when blocking is allowed and the calling thread is in this lane already;
  // else queues it, scheduling the lane when it was idle (in place, when blocking is allowed and
  // the calling thread runs the context). Throws std::bad_alloc, with nothing queued, when no
  // memory can be found to hold `f` (a caller that must not fail brings memory of its own, through
  // the allocator property: asio::post with a handler bound to an allocator).
  template <class Function>
  void execute(Function&& f) const {
    using F = std::decay_t<Function>;
    if (boost::asio::query(inner_, boost::asio::execution::blocking) != boost::asio::execution::blocking.never &&
        core_->running_here()) {
      F tmp(std::forward<Function>(f));
      tmp();
      return;
    }
    detail::SerialOp* op = detail::make_serial_op<F>(
        *core_, boost::asio::query(inner_, boost::asio::execution::allocator), std::forward<Function>(f));
    if (core_->enqueue(op)) {
      boost::asio::prefer(inner_, boost::asio::execution::allocator(detail::ScheduleAllocator<void>(core_.get())))
          .execute(detail::SerialTurn(core_));
    }
  }

  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.core_ == b.core_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

private:
  Inner inner_;
  std::shared_ptr<detail::SerialCore> core_;
};

using Serial = SerialExecutor<boost::asio::io_context::executor_type>;

// A new lane on `ctx`, or on the io_context that `ex` runs on. Throws std::bad_alloc (and nothing
// else) when there is no memory for it.
Serial make_serial(boost::asio::io_context& ctx);
Serial make_serial(const Executor& ex);

// The executor of the context under `ex`, past a task's lane: for what must not be tied to the lane
// of the task that happened to make it (a socket, a lane of its own).
Executor context_executor(const Executor& ex);

}  // namespace kiv::rt
