#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "runtime/serial_executor.hpp"

namespace kiv::rt {

namespace asio = boost::asio;

namespace {

thread_local bool t_marked = false;

// More would only be a mistake (and would take the machine down on the way to failing).
constexpr std::size_t kMaxThreads = 4096;

void set_name_of(pthread_t thread, std::string_view name) {
  char buf[16];
  std::size_t n = std::min<std::size_t>(name.size(), sizeof buf - 1);
  if (const auto nul = name.find('\0'); nul < n) n = nul;
  // Never cut inside a UTF-8 sequence: back up while the first dropped byte continues one.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  pthread_setname_np(thread, buf);
}

}  // namespace

bool in_runtime_thread() noexcept { return t_marked; }

void mark_current_thread() noexcept { t_marked = true; }

void set_thread_name(std::string_view name) { set_name_of(pthread_self(), name); }

std::size_t usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string JoinError::display() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return fmt::format("task panicked: {}", message);
}

// ---- task state ----

struct detail::TaskStateBase::Control {
  asio::cancellation_signal signal;  // emitted only on the task's lane
  std::optional<Executor> executor;  // the task's lane, set (under the state's mutex) as it starts
  std::condition_variable cv;        // block_on waits here (with the state's mutex)
  bool runtime_stopped = false;
  // Links in the runtime's list of blocked waiters (under the runtime's mutex): a wait that must
  // not fail takes no memory to be listed.
  TaskStateBase* prev_blocker = nullptr;
  TaskStateBase* next_blocker = nullptr;
};

namespace detail {

TaskStateBase::TaskStateBase() : ctl(std::make_unique<Control>()) {}
TaskStateBase::~TaskStateBase() = default;

bool TaskStateBase::is_finished() const {
  std::lock_guard lk(mu_);
  return status_ != 0;
}

bool TaskStateBase::abort_requested() const {
  std::lock_guard lk(mu_);
  return abort_requested_;
}

void TaskStateBase::set_executor(const Executor& ex) {
  std::lock_guard lk(mu_);
  ctl->executor = ex;
}

bool TaskStateBase::succeeded() const {
  std::lock_guard lk(mu_);
  return status_ == 1;
}

JoinError TaskStateBase::error() const {
  std::lock_guard lk(mu_);
  if (status_ == 2) return JoinError::panicked(error_text_);
  return JoinError::cancelled();
}

void TaskStateBase::rethrow_failure() const {
  std::exception_ptr e;
  {
    std::lock_guard lk(mu_);
    if (status_ == 2) e = error_;
  }
  if (e) std::rethrow_exception(e);
  throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> TaskStateBase::wait_finished() { co_await finished_.wait(); }

void TaskStateBase::finish(int status, std::exception_ptr e, std::string text) noexcept {
  {
    std::lock_guard lk(mu_);
    if (status_ != 0) return;
    // A task that fails once cancellation was asked for ended by that cancellation.
    if (status == 2 && abort_requested_) status = 3;
    status_ = status;
    if (status == 2) {
      error_ = std::move(e);
      error_text_ = std::move(text);
    }
    ctl->cv.notify_all();
  }
  finished_.fire();
}

void TaskStateBase::finish_ok() noexcept { finish(1, nullptr, {}); }

void TaskStateBase::finish_exception(std::exception_ptr e) noexcept {
  std::string text;
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
      text = "unknown exception";
    }
  } catch (...) {  // out of memory copying the text: keep the kind, lose the words
  }
  finish(2, std::move(e), std::move(text));
}

void TaskStateBase::finish_dropped() noexcept { finish(3, nullptr, {}); }

bool request_abort(const std::shared_ptr<TaskStateBase>& st) noexcept {
  try {
    std::optional<Executor> ex;
    {
      std::lock_guard lk(st->mu_);
      if (st->status_ != 0 || st->abort_requested_) return true;
      st->abort_requested_ = true;
      ex = st->ctl->executor;
    }
    // The signal belongs to the task's lane: emit it there, never from the calling thread. A task
    // not started yet hears it as it starts.
    if (ex) asio::post(*ex, [st] { st->ctl->signal.emit(asio::cancellation_type::terminal); });
    return true;
  } catch (...) {
    // Nothing was posted (no memory for it): the request is not made, and a later one may be.
    std::lock_guard lk(st->mu_);
    st->abort_requested_ = false;
    return false;
  }
}

}  // namespace detail

// ---- runtime ----

// io_context with its shutdown step reachable: stop() uses it to destroy the tasks that will never run
// again (their joins then report Cancelled) while keeping the context itself, and so every I/O object
// made from its executor, valid until the runtime is gone.
class Context : public asio::io_context {
public:
  using asio::io_context::io_context;
  void shut_down() { shutdown(); }
};

struct Runtime::Core {
  Core(std::string n, std::size_t k)
      : name(std::move(n)), ctx(static_cast<int>(k)), work(ctx.get_executor()), nthreads(k) {}

  std::string name;
  Context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t nthreads;
  std::mutex mu;
  bool stopped = false;
  bool joined = false;  // workers joined: no task will run any more
  std::vector<std::thread> threads;
  detail::TaskStateBase* blockers = nullptr;  // threads in wait_blocking, linked through their tasks' states
  std::atomic<std::uint64_t> handlers_thrown{0};
  std::weak_ptr<Runtime> self;  // set once by create, before any worker starts
};

namespace {

thread_local Runtime::Core* t_core = nullptr;

void run_worker(const std::shared_ptr<Runtime::Core>& core) {
  mark_current_thread();
  t_core = core.get();
  for (;;) {
    try {
      core->ctx.run();
      return;
    } catch (const std::exception& e) {
      // A handler outside our task wrapper threw; keep serving the others.
      core->handlers_thrown.fetch_add(1, std::memory_order_relaxed);
      std::fprintf(stderr, "kiv runtime \"%s\": a task handler threw: %s\n", core->name.c_str(), e.what());
    } catch (...) {
      core->handlers_thrown.fetch_add(1, std::memory_order_relaxed);
      std::fprintf(stderr, "kiv runtime \"%s\": a task handler threw\n", core->name.c_str());
    }
  }
}

}  // namespace

Runtime::Runtime(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Runtime::~Runtime() { stop(); }

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::create(std::string name, std::size_t threads) {
  try {
    if (threads == 0) threads = usable_processors();
    if (threads > kMaxThreads) {
      return std::unexpected(
          fmt::format("runtime \"{}\": {} threads asked for, at most {} allowed", name, threads, kMaxThreads));
    }
    auto core = std::make_shared<Core>(name, threads);
    std::shared_ptr<Runtime> rt(new Runtime(core));
    core->self = rt;
    core->threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        core->threads.emplace_back([core] { run_worker(core); });
      } catch (const std::system_error& e) {
        rt->stop();
        return std::unexpected(fmt::format("runtime \"{}\": cannot start worker thread {}: {}", name, i, e.what()));
      }
      // Named here rather than by the thread itself, so the name is in place when create() returns.
      set_name_of(core->threads.back().native_handle(), fmt::format("{}-{}", name, i));
    }
    return rt;
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("runtime \"{}\": out of memory", name));
  }
}

std::shared_ptr<Runtime> Runtime::current() { return t_core ? t_core->self.lock() : nullptr; }

Executor Runtime::executor() const { return core_->ctx.get_executor(); }

std::size_t Runtime::thread_count() const noexcept { return core_->nthreads; }

const std::string& Runtime::name() const noexcept { return core_->name; }

std::uint64_t Runtime::handlers_thrown() const noexcept {
  return core_->handlers_thrown.load(std::memory_order_relaxed);
}

bool Runtime::is_stopped() const {
  std::lock_guard lk(core_->mu);
  return core_->stopped;
}

void Runtime::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(core_->mu);
    if (core_->stopped) return;
    core_->stopped = true;
    core_->work.reset();
    core_->ctx.stop();
    threads = std::move(core_->threads);
  }
  const auto self = std::this_thread::get_id();
  bool from_worker = false;
  for (auto& t : threads) {
    if (t.get_id() == self) {
      t.detach();  // stopping from one of our own workers: it exits once its current step returns
      from_worker = true;
    } else if (t.joinable()) {
      t.join();
    }
  }
  // No worker runs any more (unless we are one): destroy the unfinished tasks now, outside our lock, as
  // their destructors may call back into the runtime.
  if (!from_worker) core_->ctx.shut_down();
  std::lock_guard lk(core_->mu);
  core_->joined = true;
  for (auto* st = core_->blockers; st != nullptr; st = st->ctl->next_blocker) {
    std::lock_guard sl(st->mu_);
    st->ctl->runtime_stopped = true;
    st->ctl->cv.notify_all();
  }
}

namespace {

using EntryPoint = asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor>;

// The bottom frame of a task's stack. It takes the task from its state as it first runs, so that
// making it (which can fail) leaves the task where it was.
EntryPoint task_entry(detail::TaskStateBase* st) {
  Task<void> body = std::move(*st->body);
  st->body.reset();
  try {
    co_await std::move(body);
  } catch (...) {
    // Cancelled before it took a step: it never ran, and its guard has reported it.
  }
}

// The first function of a task's lane: it runs the task's stack up to its first wait. Destroyed
// unrun (the context shut down first), it drops the task, whose guard then reports it.
class Launch {
public:
  Launch(EntryPoint entry, asio::cancellation_state state, std::shared_ptr<detail::TaskStateBase> st) noexcept
      : entry_(std::move(entry)), state_(state), st_(std::move(st)) {}
  Launch(Launch&&) noexcept = default;
  Launch& operator=(Launch&&) = delete;
  ~Launch() {
    if (st_) st_->body.reset();
  }

  void operator()() {
    const auto st = std::move(st_);
    // An abort asked for before the task had a lane to hear it.
    if (st->abort_requested()) st->ctl->signal.emit(asio::cancellation_type::terminal);
    asio::detail::awaitable_thread<Executor> stack(std::move(entry_), *st->ctl->executor, st->ctl->signal.slot(),
                                                   state_);
    stack.launch();
  }

private:
  EntryPoint entry_;
  asio::cancellation_state state_;
  std::shared_ptr<detail::TaskStateBase> st_;
};

// The lane takes its first function without allocating, so that nothing can fail once the task
// has left its caller's hands.
static_assert(sizeof(detail::SerialFn<Launch, asio::recycling_allocator<void>>) <= detail::SerialCore::kSpareBytes);

}  // namespace

void Runtime::start_on(const Executor& ex, Task<void>& body, const std::shared_ptr<detail::TaskStateBase>& st) {
  // Everything that needs memory comes first, while `body` is still the caller's: the lane, the
  // task's cancellation state, the bottom frame of its stack.
  Serial lane = make_serial(ex);
  asio::cancellation_state state(st->ctl->signal.slot());
  EntryPoint entry = task_entry(st.get());
  st->set_executor(Executor(lane));
  // From here on nothing fails.
  st->body.emplace(std::move(body));
  lane.execute(Launch(std::move(entry), state, st));
}

bool Runtime::start_task(Task<void>& body, const std::shared_ptr<detail::TaskStateBase>& st) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->stopped) return false;
  }
  start_on(core_->ctx.get_executor(), body, st);
  return true;
}

void Runtime::spawn_erased(Task<void> body, std::shared_ptr<detail::TaskStateBase> st) {
  try {
    // A task that can never run (the runtime stopped) is dropped with `body`; its guard reports it.
    (void)start_task(body, st);
  } catch (...) {
    // Reported before `body` goes, so the failure is what the handle tells.
    st->finish_exception(std::current_exception());
  }
}

void Runtime::spawn_erased_on(const Executor& ex, Task<void> body, std::shared_ptr<detail::TaskStateBase> st) {
  try {
    start_on(ex, body, st);
  } catch (...) {
    st->finish_exception(std::current_exception());
  }
}

void Runtime::hold(Task<void> body, std::shared_ptr<detail::TaskStateBase> st, DeferredStart& start) {
  if (start.phase_.load(std::memory_order_relaxed) != DeferredStart::kEmpty)
    throw std::logic_error("DeferredStart already holds a task");
  start.runtime_ = weak_from_this();
  start.body_.emplace(std::move(body));
  start.state_ = std::move(st);
  start.phase_.store(DeferredStart::kHeld, std::memory_order_release);
}

bool DeferredStart::start() {
  int held = kHeld;
  if (!phase_.compare_exchange_strong(held, kStarting, std::memory_order_acq_rel)) return false;
  try {
    // A runtime that is gone or stopped cannot run it: dropping the body reports it cancelled.
    if (auto rt = runtime_.lock()) (void)rt->start_task(*body_, state_);
  } catch (...) {
    phase_.store(kHeld, std::memory_order_release);
    throw;
  }
  body_.reset();
  state_.reset();
  phase_.store(kTaken, std::memory_order_release);
  return true;
}

bool DeferredStart::drop() {
  int held = kHeld;
  if (!phase_.compare_exchange_strong(held, kTaken, std::memory_order_acq_rel)) return false;
  body_.reset();  // its guard reports the task cancelled
  state_.reset();
  return true;
}

Task<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

namespace {

// The loop on which a foreign thread runs tasks itself (run_on_caller), made on its first use.
struct CallerLoop {
  asio::io_context ctx{1};
  bool busy = false;      // a run_here is on this thread's stack
  bool stepping = false;  // ... and is running its task's steps now (not asking its interrupt check)
};
thread_local std::unique_ptr<CallerLoop> t_caller_loop;

}  // namespace

void detail::throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

bool Runtime::caller_loop_paused() noexcept { return t_caller_loop && t_caller_loop->busy && !t_caller_loop->stepping; }

bool Runtime::run_here(Task<void> body, std::atomic<bool>& ended, const InterruptCheck* interrupt) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->stopped) return true;  // the task never runs: dropping it reports it cancelled
  }
  if (!t_caller_loop) t_caller_loop = std::make_unique<CallerLoop>();
  CallerLoop& loop = *t_caller_loop;
  if (loop.busy) throw std::logic_error("run_on_caller called from a task it runs");
  loop.busy = true;
  Core* const outer = std::exchange(t_core, core_.get());
  struct Restore {
    CallerLoop& loop;
    Core* outer;
    ~Restore() {
      loop.busy = false;
      loop.stepping = false;
      t_core = outer;
    }
  } restore{loop, outer};
  loop.ctx.restart();
  asio::cancellation_signal cancel;
  asio::co_spawn(loop.ctx, std::move(body),
                 asio::bind_cancellation_slot(cancel.slot(), [](const std::exception_ptr&) {}));
  // run() returns when the task ended, and also when this runtime stopped and dropped the wait the
  // task was in; its frame is then destroyed on the stopping thread, maybe a moment later. Hence
  // the wait for `ended` on every way out.
  bool finished = true;
  if (interrupt == nullptr) {
    loop.stepping = true;
    loop.ctx.run();
  } else {
    // The task's steps run only inside run_for, on this thread, so the signal is emitted between
    // them, as its own executor would. stopped(): the loop ran out of work.
    try {
      finished = wait_task(
          [&](std::chrono::nanoseconds d) noexcept {
            loop.stepping = true;
            loop.ctx.run_for(d);
            loop.stepping = false;
            return loop.ctx.stopped();
          },
          [&]() noexcept {
            cancel.emit(asio::cancellation_type::terminal);
            return true;
          },
          *interrupt);
    } catch (...) {
      ended.wait(false, std::memory_order_acquire);
      throw;
    }
  }
  ended.wait(false, std::memory_order_acquire);
  return finished;
}

void Runtime::refuse_inside_runtime() {
  if (in_runtime_thread()) throw std::logic_error("block_on called from a runtime thread");
}

bool Runtime::wait_blocking(detail::TaskStateBase& st, std::optional<std::chrono::nanoseconds> at_most) noexcept {
  auto& ctl = *st.ctl;
  bool listed = false;
  {
    std::lock_guard lk(core_->mu);
    if (core_->joined) {
      std::lock_guard sl(st.mu_);
      ctl.runtime_stopped = true;
    } else {
      listed = true;
      ctl.prev_blocker = nullptr;
      ctl.next_blocker = core_->blockers;
      if (core_->blockers != nullptr) core_->blockers->ctl->prev_blocker = &st;
      core_->blockers = &st;
    }
  }
  bool ended = false;
  {
    std::unique_lock sl(st.mu_);
    const auto over = [&] { return st.status_ != 0 || ctl.runtime_stopped; };
    if (at_most) {
      ended = ctl.cv.wait_for(sl, *at_most, over);
    } else {
      ctl.cv.wait(sl, over);
      ended = true;
    }
  }
  if (listed) {
    std::lock_guard lk(core_->mu);
    (ctl.prev_blocker ? ctl.prev_blocker->ctl->next_blocker : core_->blockers) = ctl.next_blocker;
    if (ctl.next_blocker != nullptr) ctl.next_blocker->ctl->prev_blocker = ctl.prev_blocker;
    ctl.prev_blocker = ctl.next_blocker = nullptr;
  }
  return ended;
}

}  // namespace kiv::rt
