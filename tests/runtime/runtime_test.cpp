#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "runtime/udp_socket.hpp"
#include "support.hpp"
#include "support/failing_alloc.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using testing::join_bounded;
using testing::make_runtime;

bool is_aborted(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    out.push_back(name);
  }
  return out;
}

std::size_t count_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& t : thread_names()) n += (t == name);
  return n;
}

TEST(Runtime, WorkerThreadsAreCountedNamedAndMarked) {
  {
    auto rt = make_runtime("kvrtnames", 3);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->thread_count(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(count_named("kvrtnames-" + std::to_string(i)), 1u) << i;
    EXPECT_TRUE(rt->block_on([]() -> Task<bool> { co_return in_runtime_thread(); }()));
    EXPECT_FALSE(in_runtime_thread());
  }
  EXPECT_EQ(count_named("kvrtnames-0"), 0u);  // joined on destruction

  // A long name is cut to the 15 bytes Linux allows, suffix and all.
  auto rt = make_runtime("kv-long-runtime-name", 2);
  ASSERT_TRUE(rt);
  EXPECT_EQ(count_named("kv-long-runtime"), 2u);

  auto all = make_runtime("kvrtall", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->thread_count(), usable_processors());
}

TEST(Runtime, AbsurdThreadCountIsAnError) {
  auto rt = Runtime::create("kvrtbad", 1'000'000);
  ASSERT_FALSE(rt);
  EXPECT_NE(rt.error().find("threads"), std::string::npos);
}

TEST(Runtime, SetThreadNameCutsToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string got;
    bool marked_before = true, marked_after = false;
    std::thread t([&] {
      marked_before = in_runtime_thread();
      set_thread_name(c.in);
      mark_current_thread();
      marked_after = in_runtime_thread();
      std::ifstream f("/proc/thread-self/comm");
      std::getline(f, got);
    });
    t.join();
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_FALSE(marked_before);
    EXPECT_TRUE(marked_after);
  }
}

TEST(Runtime, BlockOnFromAPlainThreadReturnsAndRethrows) {
  auto rt = make_runtime("kvrtblock", 2);
  ASSERT_TRUE(rt);
  std::thread plain([&] {
    EXPECT_EQ(rt->block_on([]() -> Task<int> {
      co_await sleep(1ms);
      co_return 42;
    }()),
              42);
    EXPECT_THROW(rt->block_on([]() -> Task<void> {
      co_await sleep(0ns);
      throw std::runtime_error("boom");
    }()),
                 std::runtime_error);
  });
  plain.join();

  // From inside the runtime it would block a worker: refused.
  const bool refused = rt->block_on([](std::shared_ptr<Runtime> self) -> Task<bool> {
    try {
      self->block_on([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(refused);
}

// A loopback socket attached to `rt`'s reactor; none (the failure recorded) when a step fails.
std::optional<UdpSocket> attached_loopback(Runtime& rt) {
  auto sock = UdpSocket::open(AF_INET);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!sock || !sock->bind(reinterpret_cast<const sockaddr*>(&any), sizeof any) || !sock->set_non_blocking() ||
      !rt.block_on(sock->attach())) {
    ADD_FAILURE() << "no attached loopback socket";
    return std::nullopt;
  }
  return std::move(*sock);
}

// A task run on the caller runs on that very thread, can wait for what the runtime's threads
// complete, names the runtime as current and passes its result or failure through; inside a
// runtime it is refused, and a runtime stopped under it ends it as cancelled.
TEST(Runtime, RunOnCallerRunsTheTaskOnTheCallingThread) {
  auto rt = make_runtime("kvrtcaller", 2);
  ASSERT_TRUE(rt);
  const auto where = rt->run_on_caller([]() -> Task<std::thread::id> {
    co_await sleep(1ms);
    co_return std::this_thread::get_id();
  }());
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(rt->run_on_caller([]() -> Task<Runtime*> { co_return Runtime::current().get(); }()), rt.get());
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_THROW(rt->run_on_caller([]() -> Task<void> {
    co_await sleep(0ns);
    throw std::runtime_error("boom");
  }()),
               std::runtime_error);

  Notify n;
  auto waker = rt->spawn([](Notify& n) -> Task<void> {
    co_await sleep(5ms);
    n.notify_one();
  }(n));
  EXPECT_TRUE(rt->run_on_caller(n.notified_for(30s)));
  EXPECT_TRUE(rt->block_on(join_bounded(waker)));

  const bool refused = rt->block_on([](std::shared_ptr<Runtime> self) -> Task<bool> {
    try {
      self->run_on_caller([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(refused);

  auto sock = attached_loopback(*rt);
  ASSERT_TRUE(sock);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    rt->stop();
  });
  std::uint8_t buf[16];
  try {
    (void)rt->run_on_caller(sock->receive_from(buf));  // nothing ever arrives
    ADD_FAILURE() << "a receive on a stopped runtime returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_aborted(e));
  }
  stopper.join();
}

Task<int> sleepy(std::chrono::nanoseconds d, int v) {
  co_await sleep(d);
  co_return v;
}

Task<int> failing() {
  co_await sleep(0ns);
  throw std::runtime_error("went wrong");
}

TEST(Runtime, JoinReportsValuePanicAndCancellation) {
  auto rt = make_runtime("kvrtjoin");
  ASSERT_TRUE(rt);
  auto ok = rt->spawn(sleepy(0ns, 5));
  auto bad = rt->spawn(failing());
  auto slow = rt->spawn(sleepy(1h, 6));
  slow.abort();
  rt->block_on([&]() -> Task<void> {
    auto a = co_await join_bounded(ok);
    EXPECT_EQ(a.value(), 5);
    auto b = co_await join_bounded(bad);
    EXPECT_TRUE(!b && b.error().is_panicked());
    if (!b) {
      EXPECT_EQ(b.error().display(), "task panicked: went wrong");
    }
    auto c = co_await join_bounded(slow);
    EXPECT_TRUE(!c && c.error().is_cancelled());
    if (!c) {
      EXPECT_EQ(c.error().display(), "task was cancelled");
    }
  }());
  EXPECT_TRUE(ok.is_finished());
  EXPECT_TRUE(slow.is_finished());
}

// A held task runs only once started; dropped (also by its holder's end, or by a runtime that
// stopped meanwhile) it never runs and its join reports Cancelled; of racing start and drop calls
// exactly one takes it.
TEST(Runtime, DeferredStartRunsOnceOrNever) {
  auto rt = make_runtime("kvrtdefer", 2);
  ASSERT_TRUE(rt);
  std::atomic<int> runs{0};
  auto body = [](std::atomic<int>& n, int v) -> Task<int> {
    n.fetch_add(1);
    co_return v;
  };
  DeferredStart started, dropped;
  auto a = rt->spawn_deferred(body(runs, 7), started);
  auto b = rt->spawn_deferred(body(runs, 8), dropped);
  EXPECT_TRUE(started.pending() && dropped.pending());
  EXPECT_THROW(rt->spawn_deferred(body(runs, 9), started), std::logic_error);
  EXPECT_FALSE(a.is_finished());
  EXPECT_TRUE(dropped.drop());
  EXPECT_FALSE(dropped.start());
  EXPECT_TRUE(started.start());
  EXPECT_FALSE(started.start());
  EXPECT_FALSE(started.drop());
  rt->block_on([&]() -> Task<void> {
    EXPECT_EQ((co_await join_bounded(a)).value(), 7);
    auto r = co_await join_bounded(b);
    EXPECT_TRUE(!r && r.error().is_cancelled());
  }());
  EXPECT_EQ(runs.load(), 1);

  std::optional<JoinHandle<int>> orphan;
  {
    DeferredStart holder;
    orphan = rt->spawn_deferred(body(runs, 1), holder);
  }
  EXPECT_TRUE(orphan->is_finished());

  for (int round = 0; round < 50; ++round) {
    DeferredStart d;
    auto h = rt->spawn_deferred(body(runs, round), d);
    std::atomic<int> takers{0};
    std::thread t1([&] { takers += d.start(); });
    std::thread t2([&] { takers += d.drop(); });
    t1.join();
    t2.join();
    EXPECT_EQ(takers.load(), 1);
    rt->block_on([&]() -> Task<void> { (void)co_await join_bounded(h); }());
  }

  DeferredStart late;
  auto c = rt->spawn_deferred(body(runs, 3), late);
  const int before = runs.load();
  rt->stop();
  EXPECT_TRUE(late.start());
  EXPECT_TRUE(c.is_finished());
  EXPECT_EQ(runs.load(), before);
}

TEST(Runtime, StopCancelsUnfinishedTasksAndRefusesNewWork) {
  auto rt = make_runtime("kvrtstop", 2);
  auto other = make_runtime("kvrtother", 1);
  ASSERT_TRUE(rt && other);
  auto pending = rt->spawn(sleepy(1h, 1));
  rt->stop();
  rt->stop();  // idempotent
  EXPECT_TRUE(rt->is_stopped());
  EXPECT_EQ(count_named("kvrtstop-0"), 0u);
  auto r = other->block_on(join_bounded(pending));
  EXPECT_TRUE(!r && r.error().is_cancelled());

  // Work given to a stopped runtime ends at once instead of hanging.
  auto late = rt->spawn(sleepy(0ns, 2));
  EXPECT_TRUE(late.is_finished());
  try {
    rt->block_on(sleepy(0ns, 3));
    ADD_FAILURE() << "block_on on a stopped runtime returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_aborted(e));
  }
}

TEST(Runtime, LastReferenceDroppedOnItsOwnWorker) {
  auto rt = make_runtime("kvrtself", 2);
  ASSERT_TRUE(rt);
  std::atomic<bool> dropped{false};
  auto other = make_runtime("kvrtwatch", 1);
  ASSERT_TRUE(other);
  LatchedNotify done;
  Runtime* raw = rt.get();
  raw->spawn([](std::shared_ptr<Runtime> self, std::atomic<bool>& flag, LatchedNotify& n) -> Task<void> {
    co_await sleep(1ms);
    self.reset();  // may be the last owner: the runtime stops from inside its own worker
    flag = true;
    n.fire();
  }(std::move(rt), dropped, done));
  other->block_on(timeout(30s, done.wait()));
  EXPECT_TRUE(dropped);
  // The detached worker exits on its own; wait for it (bounded).
  for (int i = 0; i < 3000 && count_named("kvrtself-0") + count_named("kvrtself-1") > 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(count_named("kvrtself-0") + count_named("kvrtself-1"), 0u);
}

// ---- time-outs ----

struct Probe {
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> side_effect{false};
};

Task<int> abandoned_work(Probe& p) {
  struct Unwind {
    Probe& p;
    ~Unwind() { p.unwound = true; }
  } unwind{p};
  try {
    co_await sleep(1h);
  } catch (const boost::system::system_error& e) {
    p.saw_cancel = is_aborted(e);
    throw;
  }
  p.side_effect = true;
  co_return 1;
}

TEST(Timeout, AbandonedTaskObservesCancellationAndHasStoppedOnReturn) {
  auto rt = make_runtime("kvrttime");
  ASSERT_TRUE(rt);
  Probe p;
  const bool stopped_on_return = rt->block_on([](Probe& p) -> Task<bool> {
    auto r = co_await timeout(20ms, abandoned_work(p));
    EXPECT_FALSE(r.has_value());
    co_return p.unwound.load();  // read before anything else could run
  }(p));
  EXPECT_TRUE(stopped_on_return);
  EXPECT_TRUE(p.saw_cancel);
  EXPECT_FALSE(p.side_effect);
}

TEST(Runtime, InterruptibleBlockOnCancelsTheTaskAndWaitsForItsEnd) {
  auto rt = make_runtime("kvrtintr", 2);
  ASSERT_TRUE(rt);
  // Asked again and again while the task waits; the third answer gives up.
  Probe p;
  int asked = 0;
  const auto r = rt->block_on_interruptible(abandoned_work(p), InterruptCheck{1ms, [&] { return ++asked == 3; }});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(p.unwound) << "the task ended before the call returned";
  EXPECT_TRUE(p.saw_cancel);
  EXPECT_FALSE(p.side_effect);

  // A task that ends on its own gives its result (or its failure) as block_on does.
  EXPECT_EQ(rt->block_on_interruptible(sleepy(5ms, 9), InterruptCheck{1ms, [] { return false; }}), 9);
  EXPECT_THROW(rt->block_on_interruptible(failing(), InterruptCheck{1ms, [] { return false; }}), std::runtime_error);
}

Task<void> abandoned_void(Probe& p) { (void)co_await abandoned_work(p); }

// The same on the caller's own thread: the check runs there between the task's steps, and a wait
// on the runtime's reactor (a socket receive) is given up as cleanly as one on the caller's timer.
TEST(Runtime, InterruptibleRunOnCallerCancelsTheTaskAndWaitsForItsEnd) {
  auto rt = make_runtime("kvrtintrc", 2);
  ASSERT_TRUE(rt);
  Probe p;
  int asked = 0;
  bool checked_elsewhere = false;
  const auto caller = std::this_thread::get_id();
  const InterruptCheck third{1ms, [&] {
                               checked_elsewhere |= std::this_thread::get_id() != caller;
                               return ++asked == 3;
                             }};
  EXPECT_FALSE(rt->run_on_caller_interruptible(abandoned_work(p), third).has_value());
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(checked_elsewhere);
  EXPECT_TRUE(p.unwound) << "the task ended before the call returned";
  EXPECT_TRUE(p.saw_cancel);
  EXPECT_FALSE(p.side_effect);

  Probe pv;
  asked = 0;
  EXPECT_FALSE(rt->run_on_caller_interruptible(abandoned_void(pv), third));
  EXPECT_TRUE(pv.unwound);

  const InterruptCheck never{1ms, [] { return false; }};
  EXPECT_EQ(rt->run_on_caller_interruptible(sleepy(5ms, 9), never), 9);
  EXPECT_TRUE(rt->run_on_caller_interruptible([]() -> Task<void> { co_await sleep(2ms); }(), never));
  EXPECT_THROW(rt->run_on_caller_interruptible(failing(), never), std::runtime_error);
  // A check that throws gives up the task before its exception passes on.
  Probe pt;
  const InterruptCheck throws{1ms, []() -> bool { throw std::runtime_error("check"); }};
  EXPECT_THROW(rt->run_on_caller_interruptible(abandoned_work(pt), throws), std::runtime_error);
  EXPECT_TRUE(pt.unwound);

  auto sock = attached_loopback(*rt);
  ASSERT_TRUE(sock);
  std::uint8_t buf[16];
  asked = 0;
  EXPECT_FALSE(rt->run_on_caller_interruptible(sock->receive_from(buf), third).has_value());
  // The abandoned receive took nothing: the next one gets the next datagram.
  auto sender = UdpSocket::open(AF_INET);
  ASSERT_TRUE(sender);
  const auto to = sock->local_address();
  ASSERT_TRUE(to);
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(sender->try_send_to(hello, to->data(), to->len));
  const auto got = rt->run_on_caller_interruptible(sock->receive_from(buf), never);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->len, 2u);

  // A runtime stopped under the wait ends it as cancelled, as run_on_caller does.
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    rt->stop();
  });
  try {
    (void)rt->run_on_caller_interruptible(sock->receive_from(buf), never);
    ADD_FAILURE() << "a receive on a stopped runtime returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_aborted(e));
  }
  stopper.join();
}

// Both interruptible runs give the task up when their check throws (out of memory too): the task
// has been cancelled and has ended before the check's exception passes on.
TEST(Runtime, InterruptibleRunsEndTheTaskBeforeAThrowingCheckPassesOn) {
  auto rt = make_runtime("kvrtintrt", 2);
  ASSERT_TRUE(rt);
  using Run = std::optional<int> (*)(Runtime&, Task<int>, const InterruptCheck&);
  const std::pair<const char*, Run> runs[] = {
      {"block_on", [](Runtime& r, Task<int> t, const InterruptCheck& c) { return r.block_on_interruptible(std::move(t), c); }},
      {"run_on_caller",
       [](Runtime& r, Task<int> t, const InterruptCheck& c) { return r.run_on_caller_interruptible(std::move(t), c); }},
  };
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    Probe p;
    int asked = 0;
    const InterruptCheck fails{1ms, [&]() -> bool {
                                 if (++asked == 2) throw std::runtime_error("check");
                                 return false;
                               }};
    EXPECT_THROW(run(*rt, abandoned_work(p), fails), std::runtime_error);
    EXPECT_TRUE(p.unwound) << "the task ended before the exception passed on";
    EXPECT_TRUE(p.saw_cancel);
    EXPECT_EQ(asked, 2);

    Probe q;
    const InterruptCheck no_memory{1ms, []() -> bool { throw std::bad_alloc(); }};
    EXPECT_THROW(run(*rt, abandoned_work(q), no_memory), std::bad_alloc);
    EXPECT_TRUE(q.unwound);
  }
  // A void task on the workers: true when it ends, false when given up.
  const InterruptCheck never{1ms, [] { return false; }};
  EXPECT_TRUE(rt->block_on_interruptible([]() -> Task<void> { co_await sleep(2ms); }(), never));
  Probe pv;
  EXPECT_FALSE(rt->block_on_interruptible(abandoned_void(pv), InterruptCheck{1ms, [] { return true; }}));
  EXPECT_TRUE(pv.unwound);
}

// The check of a run on the caller may call in again (a signal handler calling the library): the
// caller's loop is paused there, so the inner run goes to the workers. A task run on the caller
// that calls in is refused instead: the loop it would need is the one running it.
TEST(Runtime, ARunAskedForFromTheCheckOfARunOnTheCallerGoesToTheWorkers) {
  auto rt = make_runtime("kvrtnest", 2);
  ASSERT_TRUE(rt);
  const auto here = []() -> Task<std::thread::id> {
    co_await sleep(1ms);
    co_return std::this_thread::get_id();
  };
  const InterruptCheck never{1ms, [] { return false; }};
  std::optional<std::thread::id> inner, inner_plain;
  Probe p;
  const InterruptCheck calls_in{1ms, [&] {
                                  inner = rt->run_on_caller_interruptible(here(), never).value();
                                  inner_plain = rt->run_on_caller(here());
                                  return true;
                                }};
  EXPECT_FALSE(rt->run_on_caller_interruptible(abandoned_work(p), calls_in).has_value());
  EXPECT_TRUE(p.unwound);
  ASSERT_TRUE(inner && inner_plain);
  EXPECT_NE(*inner, std::this_thread::get_id());
  EXPECT_NE(*inner_plain, std::this_thread::get_id());
  // Afterwards the caller's loop is the caller's again.
  EXPECT_EQ(rt->run_on_caller_interruptible(here(), never), std::this_thread::get_id());

  const bool refused = rt->run_on_caller_interruptible(
                             [](Runtime& r) -> Task<bool> {
                               try {
                                 r.run_on_caller([]() -> Task<void> { co_return; }());
                               } catch (const std::logic_error&) {
                                 co_return true;
                               }
                               co_return false;
                             }(*rt),
                             never)
                           .value_or(false);
  EXPECT_TRUE(refused);
}

Task<int> stubborn() {
  try {
    co_await sleep(1h);
  } catch (const boost::system::system_error&) {
  }
  co_return 7;  // finishes despite the cancellation: its result must not be thrown away
}

TEST(Timeout, ResultsAndFailuresOfTheTaskPassThrough) {
  auto rt = make_runtime("kvrttime2");
  ASSERT_TRUE(rt);
  rt->block_on([]() -> Task<void> {
    EXPECT_EQ(co_await timeout(30s, sleepy(0ns, 3)), std::optional<int>(3));
    EXPECT_EQ(co_await timeout(10ms, stubborn()), std::optional<int>(7));
    EXPECT_TRUE(co_await timeout(30s, sleep(0ns)));
    EXPECT_FALSE(co_await timeout(10ms, sleep(1h)));
    EXPECT_FALSE(co_await timeout(-5ms, sleep(1h)));
    EXPECT_TRUE(co_await timeout(std::chrono::nanoseconds::max(), sleep(0ns)));
    bool threw = false;
    try {
      co_await timeout(30s, failing());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(Timeout, CancellingTheCallerCancelsTheChild) {
  auto rt = make_runtime("kvrttime3");
  ASSERT_TRUE(rt);
  Probe p;
  auto h = rt->spawn([](Probe& p) -> Task<int> {
    auto r = co_await timeout(1h, abandoned_work(p));
    co_return r.value_or(-1);
  }(p));
  rt->block_on(sleep(5ms));
  h.abort();
  auto r = rt->block_on(join_bounded(h));
  EXPECT_TRUE(!r && r.error().is_cancelled());
  EXPECT_TRUE(p.saw_cancel);
  EXPECT_TRUE(p.unwound);
  EXPECT_FALSE(p.side_effect);
}

TEST(Until, AStopSignalCancelsTheTaskAndAResultWins) {
  auto rt = make_runtime("kvrtuntil");
  ASSERT_TRUE(rt);
  Probe p;
  rt->block_on([](Probe& p) -> Task<void> {
    LatchedNotify stop;
    stop.fire();  // already fired: the task is cancelled and has stopped on return
    EXPECT_FALSE(co_await until(stop.wait(), sleep(1h)));
    auto r = co_await until(stop.wait(), abandoned_work(p));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(p.unwound.load());
    LatchedNotify never;
    EXPECT_EQ(co_await until(never.wait(), sleepy(0ns, 5)), std::optional<int>(5));
    bool threw = false;
    try {
      co_await until(never.wait(), failing());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }(p));
  EXPECT_FALSE(p.side_effect);
}

TEST(Runtime, CurrentNamesTheRuntimeOfTheWorkerOnly) {
  auto rt = make_runtime("kvrtcur", 2);
  ASSERT_TRUE(rt);
  EXPECT_EQ(Runtime::current(), nullptr);
  Runtime* seen = rt->block_on([]() -> Task<Runtime*> { co_return Runtime::current().get(); }());
  EXPECT_EQ(seen, rt.get());
}

// Starting tasks while memory runs out: every allocation that starting a task makes on the calling
// thread is failed in turn, until a start makes fewer. Each time the call throws std::bad_alloc or
// the task's handle reports it, nothing of the task ran unless it ended well, and the runtime goes
// on: a later task runs. (Asio's strands crashed the process when the memory to make one ran out.)
struct StartCase {
  const char* name;
  // Starts a task that sets `ran` and gives 1; the outcome as the caller sees it: the value, an
  // exception, or the join's error.
  std::function<std::expected<int, std::string>(Runtime&, std::atomic<bool>& ran, long fail_at)> start;
};

Task<int> mark_ran(std::atomic<bool>* ran) {
  ran->store(true);
  co_return 1;
}

std::expected<int, std::string> joined(Runtime& rt, JoinHandle<int>& h) {
  auto r = rt.block_on(join_bounded(h));
  if (r) return *r;
  return std::unexpected(r.error().display());
}

std::string what_of(const std::exception& e) { return std::string("threw ") + e.what(); }

TEST(Runtime, StartingATaskOutOfMemoryFailsAndTheRuntimeGoesOn) {
  auto rt = make_runtime("kvrtoom", 1);
  ASSERT_TRUE(rt);
  const std::vector<StartCase> cases = {
      {"spawn from a plain thread",
       [](Runtime& rt, std::atomic<bool>& ran, long n) -> std::expected<int, std::string> {
         std::optional<JoinHandle<int>> h;
         kiv::test::fail_allocations_from(n);
         try {
           h = rt.spawn(mark_ran(&ran));
         } catch (const std::bad_alloc& e) {
           kiv::test::fail_allocations_from(0);
           return std::unexpected(what_of(e));
         }
         kiv::test::fail_allocations_from(0);
         return joined(rt, *h);
       }},
      {"block_on",
       [](Runtime& rt, std::atomic<bool>& ran, long n) -> std::expected<int, std::string> {
         kiv::test::fail_allocations_from(n);
         try {
           const int v = rt.block_on(mark_ran(&ran));
           kiv::test::fail_allocations_from(0);
           return v;
         } catch (const std::bad_alloc& e) {
           kiv::test::fail_allocations_from(0);
           return std::unexpected(what_of(e));
         }
       }},
      {"spawn from a worker thread (the task may start in place)",
       [](Runtime& rt, std::atomic<bool>& ran, long n) -> std::expected<int, std::string> {
         auto outer = rt.block_on([](std::atomic<bool>* ran, long n) -> Task<std::expected<int, std::string>> {
           std::optional<JoinHandle<int>> h;
           kiv::test::fail_allocations_from(n);
           try {
             h = Runtime::current()->spawn(mark_ran(ran));
           } catch (const std::bad_alloc& e) {
             kiv::test::fail_allocations_from(0);
             co_return std::unexpected(what_of(e));
           }
           kiv::test::fail_allocations_from(0);
           auto r = co_await join_bounded(*h);
           if (r) co_return *r;
           co_return std::unexpected(r.error().display());
         }(&ran, n));
         return outer;
       }},
      {"a deferred start (the task stays held, and a later start runs it)",
       [](Runtime& rt, std::atomic<bool>& ran, long n) -> std::expected<int, std::string> {
         DeferredStart held;
         auto h = rt.spawn_deferred(mark_ran(&ran), held);
         kiv::test::fail_allocations_from(n);
         try {
           EXPECT_TRUE(held.start());
         } catch (const std::bad_alloc& e) {
           kiv::test::fail_allocations_from(0);
           EXPECT_TRUE(held.pending()) << "a start that failed left the task taken";
           EXPECT_FALSE(ran.load());
           EXPECT_TRUE(held.start());
           EXPECT_EQ(joined(rt, h).value_or(-1), 1) << "the second start did not run it";
           ran = false;
           return std::unexpected(what_of(e));
         }
         kiv::test::fail_allocations_from(0);
         return joined(rt, h);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int failed_starts = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      ASSERT_LT(n, 1000);
      std::atomic<bool> ran{false};
      const auto before = kiv::test::allocations_failed();
      const auto outcome = c.start(*rt, ran, n);
      if (kiv::test::allocations_failed() == before) {
        // The start made fewer than n allocations: it ran untouched.
        EXPECT_EQ(outcome.value_or(-1), 1) << (outcome ? "" : outcome.error());
        break;
      }
      EXPECT_EQ(kiv::test::allocations_failed() - before, 1u);
      if (outcome) {
        EXPECT_EQ(*outcome, 1);
        EXPECT_TRUE(ran.load());
      } else {
        ++failed_starts;
        EXPECT_NE(outcome.error().find("std::bad_alloc"), std::string::npos) << outcome.error();
        EXPECT_FALSE(ran.load()) << "a task reported as not started ran";
      }
    }
    EXPECT_GT(failed_starts, 0) << "no start ever failed: the sweep aimed at nothing";
    // The runtime goes on.
    std::atomic<bool> ran{false};
    EXPECT_EQ(rt->block_on(mark_ran(&ran)), 1);
  }
  EXPECT_EQ(rt->handlers_thrown(), 0u);
}

}  // namespace
}  // namespace kiv::rt
