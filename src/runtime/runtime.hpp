#pragma once
// The multi-threaded task runtime: an Asio io_context run by named, marked worker threads, with spawn /
// join, block_on for foreign threads, and an orderly stop. Only task.hpp-level Asio headers are pulled in
// here; the heavy parts live in runtime.cpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/interruptible.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace kiv::rt {

// True on any worker thread of any kiv runtime, or on a thread marked with mark_current_thread().
bool in_runtime_thread() noexcept;
// Marks the calling thread as belonging to the library (for its own dedicated threads).
void mark_current_thread() noexcept;
// Names the calling thread; the name is cut to the 15 bytes Linux allows (never inside a UTF-8 sequence).
void set_thread_name(std::string_view name);
// The number of processors this process may run on (at least 1).
std::size_t usable_processors() noexcept;

struct JoinError {
  enum class Kind : std::uint8_t { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::string message;  // Panicked: the text of the exception that ended the task

  static JoinError cancelled() { return {Kind::Cancelled, {}}; }
  static JoinError panicked(std::string msg) { return {Kind::Panicked, std::move(msg)}; }
  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool is_panicked() const noexcept { return kind == Kind::Panicked; }
  std::string display() const;
};

class Runtime;
template <class T>
class JoinHandle;

// What an interruptible run returns: the task's result (true for a void task), or none (false)
// when the interrupt check gave up.
template <class T>
using Interruptible = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

// The state a spawned task shares with its JoinHandle (and with block_on).
class TaskStateBase {
public:
  TaskStateBase();
  ~TaskStateBase();
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;

  bool is_finished() const;
  bool succeeded() const;
  JoinError error() const;
  // Rethrows the exception that ended the task, or operation_aborted when it was cancelled.
  void rethrow_failure() const;
  Task<void> wait_finished();

  // Whether abort was asked for (it may have come before the task had an executor to hear it).
  bool abort_requested() const;

  // Outcomes, reported once by the task's own frame.
  void finish_ok() noexcept;
  void finish_exception(std::exception_ptr e) noexcept;
  void finish_dropped() noexcept;  // the task was destroyed (or never started) without finishing

  struct Control;  // cancellation signal and executor of the task, blocking waiters
  std::unique_ptr<Control> ctl;
  void set_executor(const Executor& ex);
  // The task itself from its start until its first step takes it (the runtime's own).
  std::optional<Task<void>> body;

private:
  void finish(int status, std::exception_ptr e, std::string text) noexcept;
  mutable std::mutex mu_;
  int status_ = 0;  // 0 running, 1 ok, 2 failed, 3 cancelled
  bool abort_requested_ = false;
  std::exception_ptr error_;
  std::string error_text_;
  LatchedNotify finished_;
  friend bool request_abort(const std::shared_ptr<TaskStateBase>& st) noexcept;
  friend class kiv::rt::Runtime;
};

// Asks the task to stop; false when the request could not be made (no memory to pass it to the
// task's lane), so that it may be made again.
bool request_abort(const std::shared_ptr<TaskStateBase>& st) noexcept;

template <class T>
struct JoinState : TaskStateBase {
  std::optional<T> value;
  bool taken = false;
};
template <>
struct JoinState<void> : TaskStateBase {};

// Travels inside the task's frame (as a parameter, so it exists even before the task first runs) and
// reports "dropped" if the frame is destroyed before the task finished, e.g. when the runtime stops.
class FinishGuard {
public:
  explicit FinishGuard(std::shared_ptr<TaskStateBase> st) noexcept : st_(std::move(st)) {}
  FinishGuard(FinishGuard&&) noexcept = default;
  FinishGuard& operator=(FinishGuard&&) = delete;
  ~FinishGuard() {
    if (st_) st_->finish_dropped();
  }
  void ok() noexcept { std::exchange(st_, nullptr)->finish_ok(); }
  void failed(std::exception_ptr e) noexcept { std::exchange(st_, nullptr)->finish_exception(std::move(e)); }

private:
  std::shared_ptr<TaskStateBase> st_;
};

template <class T>
Task<void> run_task(Task<T> task, std::shared_ptr<JoinState<T>> st, FinishGuard guard) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      st->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    guard.failed(std::move(failure));
  } else {
    guard.ok();
  }
}

// What a task run on its caller (Runtime::run_on_caller) leaves there: lighter than a spawned
// task's shared state, since only the caller ever looks.
template <class T>
struct CallerSlot {
  std::optional<T> value;
  std::exception_ptr error;
  bool ok = false;
  std::atomic<bool> ended{false};  // the task's frame is gone, however it ended
};
template <>
struct CallerSlot<void> {
  std::exception_ptr error;
  bool ok = false;
  std::atomic<bool> ended{false};
};

// Travels inside the frame, like FinishGuard, and marks its end.
class EndMark {
public:
  explicit EndMark(std::atomic<bool>& ended) noexcept : ended_(&ended) {}
  EndMark(EndMark&& o) noexcept : ended_(std::exchange(o.ended_, nullptr)) {}
  EndMark& operator=(EndMark&&) = delete;
  ~EndMark() {
    if (ended_ == nullptr) return;
    ended_->store(true, std::memory_order_release);
    ended_->notify_all();
  }

private:
  std::atomic<bool>* ended_;
};

template <class T>
Task<void> run_for_caller(Task<T> task, CallerSlot<T>& slot, [[maybe_unused]] EndMark mark) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      slot.value.emplace(co_await std::move(task));
    }
    slot.ok = true;
  } catch (...) {
    slot.error = std::current_exception();
  }
}

[[noreturn]] void throw_cancelled();

template <class T>
Task<std::expected<T, JoinError>> join_task(std::shared_ptr<JoinState<T>> st) {
  co_await st->wait_finished();
  if (!st->succeeded()) co_return std::unexpected(st->error());
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, JoinError>{};
  } else {
    if (st->taken) co_return std::unexpected(JoinError::panicked("task result already taken"));
    st->taken = true;
    co_return std::move(*st->value);
  }
}

}  // namespace detail

// Awaits or cancels a spawned task. Dropping the handle lets the task run on, detached.
template <class T>
class JoinHandle {
public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

  // The task's result, or how it ended otherwise. A value can be taken once; join it from one task.
  Task<std::expected<T, JoinError>> join() { return detail::join_task(st_); }
  bool is_finished() const { return st_ && st_->is_finished(); }
  // Requests cancellation: the task's pending (or next) asynchronous wait throws operation_aborted.
  void abort() {
    if (st_) (void)detail::request_abort(st_);
  }
  bool valid() const noexcept { return st_ != nullptr; }

private:
  std::shared_ptr<detail::JoinState<T>> st_;
};

// A spawned task held back until start(): it exists (and can be joined) from the spawn, runs from the
// first start(), or is destroyed unrun by drop(), after which its join reports Cancelled. start() and
// drop() may be called from any thread, also racing each other: the first call decides. Lets an owner
// of many tasks that usually have nothing to do (a bus's shard workers) make them without scheduling
// each one. A held task that is neither started nor dropped is destroyed with this object.
class DeferredStart {
public:
  DeferredStart() = default;
  DeferredStart(const DeferredStart&) = delete;
  DeferredStart& operator=(const DeferredStart&) = delete;
  ~DeferredStart() { (void)drop(); }

  // True when this call started the task (on the runtime it was spawned on; a runtime that has
  // stopped or is gone drops it instead). Throws std::bad_alloc, with the task still held and
  // nothing of it run, when there was no memory to start it: a later start() tries again.
  bool start();
  // True when this call destroyed the task unrun.
  bool drop();
  // Holds a task that neither start() nor drop() has taken yet.
  bool pending() const noexcept { return phase_.load(std::memory_order_acquire) == kHeld; }

private:
  friend class Runtime;
  static constexpr int kEmpty = 0, kHeld = 1, kTaken = 2, kStarting = 3;
  std::atomic<int> phase_{kEmpty};
  std::weak_ptr<Runtime> runtime_;
  std::optional<Task<void>> body_;
  std::shared_ptr<detail::TaskStateBase> state_;
};

// The executor of the calling task.
Task<Executor> current_executor();

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
  // threads == 0: the number of usable processors. Worker threads are named "<name>-<i>" (cut to 15
  // bytes) and marked as runtime threads.
  static std::expected<std::shared_ptr<Runtime>, std::string> create(std::string name, std::size_t threads = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // stops

  // The runtime whose worker thread runs the caller; null on any other thread (or while that
  // runtime is being destroyed). Lets code that runs on a runtime spawn beside itself.
  static std::shared_ptr<Runtime> current();

  Executor executor() const;
  std::size_t thread_count() const noexcept;
  const std::string& name() const noexcept;

  // A task's executor (current_executor(), asio::this_coro::executor) is its own serial lane
  // (serial_executor.hpp) on this runtime's context: its steps never run in parallel with each other
  // and run in the order they were scheduled, on any of the worker threads; steps of different
  // tasks run in parallel. A task spawned from a worker thread may take its first step at once, in
  // place, before spawn returns; from any other thread it starts on a worker.
  //
  // Starting a task needs memory: when there is none, spawn throws std::bad_alloc (no state for
  // the handle) or its handle reports the failure (a panicked join whose exception is the
  // std::bad_alloc); either way nothing of the task ran, and the runtime goes on.

  // Runs `task` on this runtime, on its own serial lane.
  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    auto st = std::make_shared<detail::JoinState<T>>();
    spawn_erased(detail::run_task(std::move(task), st, detail::FinishGuard(st)), st);
    return JoinHandle<T>(std::move(st));
  }

  // As spawn(), for a caller that must know the task started: throws std::bad_alloc, with nothing of
  // the task run, when it could not be. On a stopped runtime the task is dropped, as by spawn().
  template <class T>
  JoinHandle<T> try_spawn(Task<T> task) {
    auto st = std::make_shared<detail::JoinState<T>>();
    Task<void> body = detail::run_task(std::move(task), st, detail::FinishGuard(st));
    (void)start_task(body, st);
    return JoinHandle<T>(std::move(st));
  }

  // As spawn(), with the task held in `start` (which must hold none) until start.start().
  template <class T>
  JoinHandle<T> spawn_deferred(Task<T> task, DeferredStart& start) {
    auto st = std::make_shared<detail::JoinState<T>>();
    hold(detail::run_task(std::move(task), st, detail::FinishGuard(st)), st, start);
    return JoinHandle<T>(std::move(st));
  }

  // Runs `task` on its own lane of the runtime that `ex` belongs to, as spawn() does; for code that
  // runs inside a task and holds no Runtime object (take `ex` from current_executor()).
  template <class T>
  static JoinHandle<T> spawn_on(const Executor& ex, Task<T> task) {
    auto st = std::make_shared<detail::JoinState<T>>();
    spawn_erased_on(ex, detail::run_task(std::move(task), st, detail::FinishGuard(st)), st);
    return JoinHandle<T>(std::move(st));
  }

  // As spawn_on(), throwing std::bad_alloc, with nothing of the task run, when it cannot be started.
  template <class T>
  static JoinHandle<T> try_spawn_on(const Executor& ex, Task<T> task) {
    auto st = std::make_shared<detail::JoinState<T>>();
    Task<void> body = detail::run_task(std::move(task), st, detail::FinishGuard(st));
    start_on(ex, body, st);
    return JoinHandle<T>(std::move(st));
  }

  // Runs `task` to completion from a foreign (non-runtime) thread and returns its result; rethrows its
  // exception. Throws operation_aborted if the runtime stops before the task ends, and std::logic_error
  // when called from a runtime thread (that would block a worker and could deadlock).
  template <class T>
  T block_on(Task<T> task) {
    refuse_inside_runtime();
    auto st = std::make_shared<detail::JoinState<T>>();
    spawn_erased(detail::run_task(std::move(task), st, detail::FinishGuard(st)), st);
    wait_blocking(*st);
    if (!st->succeeded()) st->rethrow_failure();
    if constexpr (!std::is_void_v<T>) return std::move(*st->value);
  }

  // Runs `task` to completion on the calling (foreign) thread itself and returns its result, as
  // block_on does. While the task waits, the caller sleeps; the sockets it waits on stay with this
  // runtime, whose threads pass their completions over, and Runtime::current() names this runtime
  // meanwhile. A short call that seldom waits so costs no hand-off to a worker and back. The task
  // must leave nothing behind on its own executor: no timer, I/O object or task spawned there may
  // outlive it (spawn on this runtime instead). Called from inside a task that this thread runs so,
  // it throws std::logic_error; called from the interrupt check of an interruptible run on this
  // thread (whose loop cannot run anything else until the check returns), it runs the task on the
  // workers instead, as block_on.
  template <class T>
  T run_on_caller(Task<T> task) {
    refuse_inside_runtime();
    if (caller_loop_paused()) return block_on(std::move(task));
    detail::CallerSlot<T> slot;
    run_here(detail::run_for_caller(std::move(task), slot, detail::EndMark(slot.ended)), slot.ended);
    if (slot.error) std::rethrow_exception(slot.error);
    if (!slot.ok) detail::throw_cancelled();  // this runtime stopped under it
    if constexpr (!std::is_void_v<T>) return std::move(*slot.value);
  }

  // The interruptible runs: as run_on_caller and block_on, for a caller that may have to give up
  // waiting. They wait through wait_task (interruptible.hpp), so:
  // - `interrupt` is asked on the calling thread every `interrupt.every` the task waits;
  // - once it gives up, the task is cancelled at its pending wait and run (or waited for) to its
  //   end here, and none (false for a void task) is returned, whatever the task came to;
  // - a check that throws (std::bad_alloc too) gives the task up the same way, then its exception
  //   passes on;
  // - a task that ends first gives its result, or rethrows its failure (std::bad_alloc too);
  //   operation_aborted when this runtime stopped under it;
  // - failing to start the task (std::bad_alloc) throws before anything of it ran.
  // Whichever way they return or throw, nothing of the task runs on afterwards.
  // On the calling thread, the check runs between the task's steps.
  template <class T>
  Interruptible<T> run_on_caller_interruptible(Task<T> task, const InterruptCheck& interrupt) {
    refuse_inside_runtime();
    if (caller_loop_paused()) return block_on_interruptible(std::move(task), interrupt);
    detail::CallerSlot<T> slot;
    const bool ran = run_here(detail::run_for_caller(std::move(task), slot, detail::EndMark(slot.ended)), slot.ended,
                              &interrupt);
    if (!ran) return {};
    if (slot.error) std::rethrow_exception(slot.error);
    if (!slot.ok) detail::throw_cancelled();
    if constexpr (std::is_void_v<T>) {
      return true;
    } else {
      return std::move(*slot.value);
    }
  }

  // On this runtime's workers, the check asked while the calling thread waits for them.
  template <class T>
  Interruptible<T> block_on_interruptible(Task<T> task, const InterruptCheck& interrupt) {
    refuse_inside_runtime();
    auto st = std::make_shared<detail::JoinState<T>>();
    spawn_erased(detail::run_task(std::move(task), st, detail::FinishGuard(st)), st);
    const bool ended = wait_task([&](std::chrono::nanoseconds d) noexcept { return wait_blocking(*st, d); },
                                 [&]() noexcept { return detail::request_abort(st); }, interrupt);
    if (!ended) return {};
    if (!st->succeeded()) st->rethrow_failure();
    if constexpr (std::is_void_v<T>) {
      return true;
    } else {
      return std::move(*st->value);
    }
  }

  // Stops the loop and joins the worker threads. Idempotent; callable from any thread, including a
  // worker of this runtime (that thread is then left to finish its current step and exit by itself).
  // Tasks that have not finished by then never resume; their joins report Cancelled.
  void stop();
  bool is_stopped() const;

  // How many times a worker caught an exception that a handler outside any task threw (each is
  // printed); a diagnostic, 0 in a sound program.
  std::uint64_t handlers_thrown() const noexcept;

  struct Core;

private:
  friend class DeferredStart;
  explicit Runtime(std::shared_ptr<Core> core);
  void spawn_erased(Task<void> body, std::shared_ptr<detail::TaskStateBase> st);
  // Starts `body` (whose state is `st`) on its own lane and takes it; false, leaving it, when this
  // runtime has stopped. Throws std::bad_alloc, leaving `body` as it was, when there is no memory.
  bool start_task(Task<void>& body, const std::shared_ptr<detail::TaskStateBase>& st);
  static void start_on(const Executor& ex, Task<void>& body, const std::shared_ptr<detail::TaskStateBase>& st);
  void hold(Task<void> body, std::shared_ptr<detail::TaskStateBase> st, DeferredStart& start);
  static void spawn_erased_on(const Executor& ex, Task<void> body, std::shared_ptr<detail::TaskStateBase> st);
  static void refuse_inside_runtime();
  // True on a thread whose caller loop is between the steps of an interruptible run, asking its
  // interrupt check.
  static bool caller_loop_paused() noexcept;
  // Runs `body` on the caller's loop until `ended`; false when `interrupt` (if any) made it give up.
  bool run_here(Task<void> body, std::atomic<bool>& ended, const InterruptCheck* interrupt = nullptr);
  // Waits until the task ended or the runtime stopped (true), or `at_most` passed (false).
  bool wait_blocking(detail::TaskStateBase& st,
                     std::optional<std::chrono::nanoseconds> at_most = std::nullopt) noexcept;
  std::shared_ptr<Core> core_;
};

}  // namespace kiv::rt
