/*
 * Checks the runtime's wake-up primitives, semaphore, async mutex and channels by running
 * coroutine tasks against them on real threads. Each test starts its own runtime, spawns tasks
 * that share objects on the test's stack, drives them from the test thread through block_on, and
 * then checks counters or returned values. Because spawned coroutines hold references to those
 * locals, they have to be finished before the locals go out of scope. Short sleeps only make it
 * likely that a task is already waiting; long bounds turn a lost wake-up into a failed expectation
 * rather than a hang.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "support.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using testing::join_bounded;
using testing::make_runtime;

// Spawns `n` tasks made by `make(i)` and joins them all; returns how many ended in error.
template <class Make>
int run_all(Runtime& rt, int n, Make make) {
  // The handles live here while the coroutine below borrows them by reference; that works because
  // block_on does not return before that coroutine ends.
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < n; ++i) hs.push_back(rt.spawn(make(i)));
  return rt.block_on([](std::vector<JoinHandle<void>>& hs) -> Task<int> {
    int failed = 0;
    for (auto& h : hs) {
      // Handles are joined in order and the 60 s bound applies to each join separately, not to the
      // whole batch.
      auto r = co_await timeout(60s, h.join());
      // Two layers of failure: an empty outer result means the join timed out, an error inside
      // means the task itself did not end normally. The outer one is tested first because *r needs
      // a value.
      if (!r || !*r) ++failed;
    }
    co_return failed;
  }(hs));
}

// ---- notify ----

TEST(Notify, PermitAndBroadcastSemantics) {
  auto rt = make_runtime("kvsnotify");
  ASSERT_TRUE(rt);
  Notify n;
  rt->block_on([](Notify& n) -> Task<void> {
    n.notify_one();  // nobody waits: stored as one permit
    n.notify_one();  // permits do not add up
    EXPECT_TRUE(co_await timeout(30s, n.notified()));
    // The wait above used up the single permit, so this one has to run out. Had the two notify_one
    // calls added up, a second permit would make it true.
    EXPECT_FALSE(co_await timeout(10ms, n.notified()));
    n.notify_waiters();  // nobody waits: stores nothing
    EXPECT_FALSE(co_await timeout(10ms, n.notified()));
  }(n));

  // notify_waiters wakes every task waiting at that moment.
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 8; ++i) {
    hs.push_back(rt->spawn([](Notify& n, std::atomic<int>& w) -> Task<void> {
      co_await n.notified();
      ++w;
    }(n, woken)));
  }
  // Keep broadcasting until all are in (they may not all be queued yet); bounded.
  for (int i = 0; i < 3000 && woken < 8; ++i) {
    // Each task waits just once, so repeated broadcasts cannot push the count past 8; they only
    // reach tasks that queued after the previous round.
    n.notify_waiters();
    rt->block_on(sleep(1ms));
  }
  EXPECT_EQ(woken, 8);
}

TEST(LatchedNotify, StaysFiredAndWakesEarlyWaiters) {
  auto rt = make_runtime("kvslatch");
  ASSERT_TRUE(rt);
  LatchedNotify l;
  std::vector<JoinHandle<bool>> early;
  for (int i = 0; i < 4; ++i) {
    early.push_back(rt->spawn([](LatchedNotify& l) -> Task<bool> { co_return co_await timeout(30s, l.wait()); }(l)));
  }
  EXPECT_FALSE(l.is_fired());
  // Gives the tasks time to queue up before the latch fires. A task that is late still passes,
  // since the latch stays fired.
  rt->block_on(sleep(5ms));
  l.fire();
  EXPECT_TRUE(l.is_fired());
  rt->block_on([](LatchedNotify& l, std::vector<JoinHandle<bool>>& early) -> Task<void> {
    // The join yields the task's own bool, so this checks both that the task ended normally and
    // that its wait was woken, not timed out.
    for (auto& h : early) EXPECT_TRUE((co_await join_bounded(h)).value());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await timeout(30s, l.wait()));  // later waits pass at once
  }(l, early));
}

// The timed waits end by their wake-up or by their time, whichever comes first, without a second
// task; a cancelled timed wait still throws.
TEST(TimedWaits, EndByWakeUpOrByTime) {
  auto rt = make_runtime("kvstimed");
  ASSERT_TRUE(rt);
  Notify n;
  LatchedNotify l;
  EventCount e;
  rt->block_on([](Notify& n, LatchedNotify& l, EventCount& e) -> Task<void> {
    EXPECT_FALSE(co_await n.notified_for(10ms));
    n.notify_one();
    EXPECT_TRUE(co_await n.notified_for(30s));  // the stored permit
    EXPECT_FALSE(co_await l.wait_for(10ms));
    // The count is taken before any event, so the same value first times out and then, once
    // notify_all has moved the count, passes without waiting.
    const std::uint64_t seen = e.count();
    EXPECT_FALSE(co_await e.wait_past_for(seen, 10ms));
    e.notify_all();  // nobody waits: nothing queued, but the count moved
    EXPECT_TRUE(co_await e.wait_past_for(seen, 30s));
  }(n, l, e));

  // Woken while waiting: each returns true long before its 30 s.
  auto waiting = rt->spawn([](Notify& n, LatchedNotify& l, EventCount& e) -> Task<int> {
    // Each bool adds 0 or 1, so a total of 3 means that none of the three waits ran out.
    int woken = co_await n.notified_for(30s);
    woken += co_await l.wait_for(30s);
    // The count is read only when this step starts, so earlier notify_all calls do not satisfy it;
    // a later one has to arrive.
    woken += co_await e.wait_past_for(e.count(), 30s);
    co_return woken;
  }(n, l, e));
  const auto t0 = std::chrono::steady_clock::now();
  // The task goes through its three waits one after another, and a broadcast sent before it
  // reaches a wait can be missed. Hence all three signals are repeated until the task is done.
  for (int i = 0; i < 3000 && !waiting.is_finished(); ++i) {
    n.notify_waiters();
    l.fire();
    e.notify_all();
    rt->block_on(sleep(1ms));
  }
  EXPECT_EQ(rt->block_on(join_bounded(waiting)).value(), 3);
  // The limit lies below a single 30 s wait, so even one wait that ended by its time would show
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);

  // A timed wait cancelled by its task's abort ends the task at once.
  auto aborted = rt->spawn([](Notify& n) -> Task<void> { (void)co_await n.notified_for(60s); }(n));
  rt->block_on(sleep(5ms));
  aborted.abort();
  const auto joined = rt->block_on(join_bounded(aborted));
  ASSERT_FALSE(joined);
  // join_bounded reports its own time-out as a panicked error, so checking the kind of error
  // separates a real cancellation from a join that never finished.
  EXPECT_TRUE(joined.error().is_cancelled());
}

// A task that reads the count and then waits never misses an event counted in between: two tasks
// hand a turn back and forth through two counts; a lost wake-up would stall a turn for 30 s.
TEST(EventCount, NoWakeUpIsLostBetweenReadAndWait) {
  auto rt = make_runtime("kvsevcount");
  ASSERT_TRUE(rt);
  EventCount ping, pong;
  std::atomic<int> turns{0};
  // Parity 0 moves on even turns and parity 1 on odd ones: a raises 0 to 1 and signals pong, b
  // raises 1 to 2 and signals ping. Only the player whose turn it is changes the number, so
  // checking it and then adding needs no lock.
  auto player = [](EventCount& mine, EventCount& theirs, std::atomic<int>& turns, int parity) -> Task<bool> {
    std::uint64_t seen = 0;
    for (int i = 0; i < 2000; ++i) {
      while (turns.load() % 2 != parity) {
        // The count in seen was read before turns was checked. If the other player signals between
        // that check and this wait, the count is already past seen and the wait returns at once.
        if (!co_await mine.wait_past_for(seen, 30s)) co_return false;
        // Has to come before turns is checked again. Read after the check, it could include the
        // very event that announced the turn, and the next wait would sleep through it.
        seen = mine.count();
      }
      seen = mine.count();
      // The turn changes before the signal goes out. The other way round, the partner could wake,
      // still see the old turn, record the new count and wait for an event that has already
      // passed.
      turns.fetch_add(1);
      theirs.notify_all();
    }
    co_return true;
  };
  auto a = rt->spawn(player(ping, pong, turns, 0));
  auto b = rt->spawn(player(pong, ping, turns, 1));
  EXPECT_TRUE(rt->block_on(join_bounded(a)).value());
  EXPECT_TRUE(rt->block_on(join_bounded(b)).value());
  EXPECT_EQ(turns.load(), 4000);
}

// ---- semaphore and mutex ----

TEST(Semaphore, NeverMorePermitsOutThanItHas) {
  auto rt = make_runtime("kvssem");
  ASSERT_TRUE(rt);
  Semaphore sem(3);
  std::atomic<int> in_use{0}, peak{0};
  const int failed = run_all(*rt, 40, [&](int) -> Task<void> {
    // The outer lambda captures but is a plain function; the inner one is the coroutine and
    // captures nothing. Its references are parameters, kept in the coroutine frame, so the task
    // does not depend on a closure object that is gone once run_all returns.
    return [](Semaphore& s, std::atomic<int>& in_use, std::atomic<int>& peak) -> Task<void> {
      for (int k = 0; k < 5; ++k) {
        auto permit = co_await s.acquire();
        const int now = ++in_use;
        int p = peak.load();
        // Raises peak to now unless another task has stored more. A failed exchange reloads p:
        // with now = 3 and p = 1, if another task stores 2 first, p becomes 2 and the loop tries
        // again; if it stored 3, the loop ends.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        co_await sleep(50us);
        // Runs before the permit is given back at the end of the loop body, so in_use never counts
        // a task that no longer holds a permit.
        --in_use;
      }
    }(sem, in_use, peak);
  });
  EXPECT_EQ(failed, 0);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);

  // This form hands out a bare permit that must be returned by sem.release(), while
  // try_acquire_permit returns an owner that gives back its own. Together they leave 3 - 2 = 1.
  EXPECT_TRUE(sem.try_acquire());
  auto p = sem.try_acquire_permit();
  ASSERT_TRUE(p);
  EXPECT_EQ(sem.available(), 1u);
  p->release();
  sem.release();
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, PermitHandedToACancelledWaiterIsNotLost) {
  auto rt = make_runtime("kvssem2");
  ASSERT_TRUE(rt);
  Semaphore sem(1);
  // Many short time-outs racing with releases: every permit must come back.
  const int failed = run_all(*rt, 16, [&](int) -> Task<void> {
    return [](Semaphore& s) -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        // The critical moment is a release that picks this waiter just as its 20 us run out: the
        // permit then has to go back to the semaphore although the acquire was abandoned.
        auto p = co_await timeout(20us, s.acquire());
        if (p) co_await sleep(0ns);
      }
    }(sem);
  });
  EXPECT_EQ(failed, 0);
  // A permit lost in the race would leave 0 here, and one returned twice would leave 2.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndSuspensions) {
  auto rt = make_runtime("kvsmutex");
  ASSERT_TRUE(rt);
  AsyncMutex m;
  long counter = 0;  // plain on purpose: only the mutex protects it
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  const int failed = run_all(*rt, 16, [&](int) -> Task<void> {
    return [](AsyncMutex& m, long& counter, std::atomic<int>& holders, std::atomic<bool>& overlap) -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        auto guard = co_await m.lock();
        if (++holders != 1) overlap = true;
        // Read and write are split around a suspension to widen the window. Without exclusion two
        // tasks could both read 7 and both write 8, and the final total would fall short of 800.
        const long seen = counter;
        co_await sleep(0ns);  // suspend while holding it: another thread may resume us
        counter = seen + 1;
        --holders;
      }
    }(m, counter, holders, overlap);
  });
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 16 * 50);

  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g->unlock();
  EXPECT_TRUE(m.try_lock());
}

// ---- channels ----

TEST(Channel, BoundedChannelAppliesBackPressure) {
  auto rt = make_runtime("kvschan");
  ASSERT_TRUE(rt);
  auto ch = make_channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(ch->try_send(a));
  EXPECT_TRUE(ch->try_send(b));
  EXPECT_FALSE(ch->try_send(c));
  EXPECT_EQ(c, 3);  // untouched when refused
  EXPECT_EQ(ch->size(), 2u);

  // The coroutine takes its own shared_ptr, so the channel stays alive as long as the task does.
  auto sender = rt->spawn([](std::shared_ptr<Channel<int>> ch) -> Task<bool> { co_return co_await ch->send(3); }(ch));
  rt->block_on(sleep(10ms));
  EXPECT_FALSE(sender.is_finished());  // waiting for room
  // Taking the 1 makes room for the waiting send, whose 3 then queues behind the 2.
  EXPECT_EQ(ch->try_recv(), std::optional<int>(1));
  rt->block_on([](std::shared_ptr<Channel<int>> ch, JoinHandle<bool>& s) -> Task<void> {
    EXPECT_TRUE((co_await join_bounded(s)).value());
    EXPECT_EQ(co_await ch->recv(), std::optional<int>(2));
    EXPECT_EQ(co_await ch->recv(), std::optional<int>(3));  // order kept through the wait
    EXPECT_EQ(co_await ch->recv_for(10ms), std::nullopt);
  }(ch, sender));

  auto unbounded = make_unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(unbounded->try_send(i));
  EXPECT_EQ(unbounded->size(), 1000u);
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
  auto rt = make_runtime("kvsclose");
  ASSERT_TRUE(rt);
  auto empty = make_channel<std::string>(1);
  auto full = make_channel<std::string>(1);
  std::string x = "queued";
  ASSERT_TRUE(full->try_send(x));
  auto receiver = rt->spawn([](std::shared_ptr<Channel<std::string>> ch) -> Task<bool> {
    // True when recv came back empty, which is how a receiver learns that the channel is closed
    // and drained.
    co_return !(co_await ch->recv()).has_value();
  }(empty));
  auto sender = rt->spawn([](std::shared_ptr<Channel<std::string>> ch) -> Task<bool> {
    co_return co_await ch->send("more");
  }(full));
  rt->block_on(sleep(10ms));
  EXPECT_FALSE(receiver.is_finished());
  EXPECT_FALSE(sender.is_finished());
  empty->close();
  full->close();
  rt->block_on([](JoinHandle<bool>& r, JoinHandle<bool>& s, std::shared_ptr<Channel<std::string>> full) -> Task<void> {
    // The three layers are the time-out, the join result and the task's own bool.
    EXPECT_TRUE((co_await timeout(30s, r.join())).value().value());
    EXPECT_FALSE((co_await timeout(30s, s.join())).value().value());  // send reports the close
    EXPECT_EQ(co_await full->recv(), std::optional<std::string>("queued"));  // drained after close
    EXPECT_EQ(co_await full->recv(), std::nullopt);
    EXPECT_FALSE(co_await full->send("late"));
  }(receiver, sender, full));
  std::string late = "late";
  EXPECT_FALSE(full->try_send(late));
  EXPECT_TRUE(full->is_closed());
}

TEST(Channel, TimedOutReceivesLoseNothing) {
  auto rt = make_runtime("kvsrecvfor");
  ASSERT_TRUE(rt);
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
    auto ch = make_channel<int>(cap);
    constexpr int kItems = 2000;
    auto producer = rt->spawn([](std::shared_ptr<Channel<int>> ch) -> Task<void> {
      for (int i = 0; i < kItems; ++i) {
        // Pauses before every third item only, for 0 to 60 us, so items come in small bursts. Set
        // against the 15 us receive limit, some receives find an item waiting, some time out and
        // some race with a send.
        if (i % 3 == 0) co_await sleep(std::chrono::microseconds(i % 7 * 10));
        co_await ch->send(i);
      }
      ch->close();
    }(ch));
    const int got = rt->block_on([](std::shared_ptr<Channel<int>> ch) -> Task<int> {
      int next = 0;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto v = co_await ch->recv_for(15us);
        if (v) {
          // Encodes the position as a negative number, so that even a failure at item 0 gives -1
          // and cannot be mistaken for a count; -6 means item 5 was expected.
          if (*v != next) co_return -next - 1;  // out of order or skipped
          ++next;
        } else if (ch->is_closed() && ch->size() == 0) {
          // An empty result alone may just be a time-out. Only a closed channel with nothing
          // queued ends the loop, because items sent before the close must still be read.
          break;
        }
      }
      co_return next;
    }(ch));
    EXPECT_EQ(got, kItems) << "capacity " << cap;
    ch->close();  // on failure the producer may still wait for room: release it
    EXPECT_TRUE(rt->block_on(timeout(60s, producer.join())).has_value());
  }
}

TEST(Channel, ManyProducersAndConsumers) {
  auto rt = make_runtime("kvsmpmc");
  ASSERT_TRUE(rt);
  for (const bool bounded : {true, false}) {
    auto ch = bounded ? make_channel<long>(4) : make_unbounded_channel<long>();
    constexpr int kProducers = 4, kConsumers = 4, kEach = 500;
    std::atomic<long> sum{0}, count{0};
    std::vector<JoinHandle<void>> producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(rt->spawn([](std::shared_ptr<Channel<long>> ch, int p) -> Task<void> {
        // Gives each producer its own range, 0 to 499 for the first and 1500 to 1999 for the last,
        // so together they send every number from 0 to 1999 once.
        for (int i = 0; i < kEach; ++i) co_await ch->send(long{p} * kEach + i);
      }(ch, p)));
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.push_back(rt->spawn([](std::shared_ptr<Channel<long>> ch, std::atomic<long>& sum,
                                       std::atomic<long>& count) -> Task<void> {
        // Tests whether a value is present, not the value itself, so the item 0 does not end the
        // loop.
        while (auto v = co_await ch->recv()) {
          sum += *v;
          ++count;
        }
      }(ch, sum, count)));
    }
    rt->block_on([](std::shared_ptr<Channel<long>> ch, std::vector<JoinHandle<void>>& ps,
                    std::vector<JoinHandle<void>>& cs) -> Task<void> {
      for (auto& h : ps) EXPECT_TRUE((co_await timeout(60s, h.join())).has_value());
      // Closing waits until the producers have been joined, since a send after the close is
      // refused. Consumers drain what is left, then get an empty result and finish.
      ch->close();
      for (auto& h : cs) EXPECT_TRUE((co_await timeout(60s, h.join())).has_value());
    }(ch, producers, consumers));
    constexpr long kTotal = long{kProducers} * kEach;
    EXPECT_EQ(count.load(), kTotal);
    // Sum of 0 to 1999, that is 1999000. It catches a lost item balanced by a duplicate, which the
    // count alone would miss.
    EXPECT_EQ(sum.load(), kTotal * (kTotal - 1) / 2);
  }
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
  auto rt = make_runtime("kvsoneshot");
  ASSERT_TRUE(rt);
  auto [tx, rx] = make_oneshot<std::string>();
  auto waiting = rt->spawn([](OneShotReceiver<std::string> rx) -> Task<std::optional<std::string>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  rt->block_on(sleep(5ms));
  EXPECT_TRUE(tx.send("reply"));
  EXPECT_FALSE(tx.send("again"));
  EXPECT_EQ(rt->block_on(join_bounded(waiting)).value(), std::optional<std::string>("reply"));

  auto dropped = make_oneshot<int>();
  auto waiter = rt->spawn([](OneShotReceiver<int> rx) -> Task<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(dropped.receiver)));
  // Lets the waiter block first, so that destroying the sender in the block below has to wake it
  // with an empty result.
  rt->block_on(sleep(5ms));
  { auto gone = std::move(dropped.sender); }
  EXPECT_EQ(rt->block_on(join_bounded(waiter)).value(), std::nullopt);

  auto boxed = make_oneshot<std::unique_ptr<int>>();  // move-only values pass through
  EXPECT_TRUE(boxed.sender.send(std::make_unique<int>(9)));
  // The value was sent before anyone received, so the channel has to hold it until now.
  auto got = rt->block_on(boxed.receiver.recv());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 9);

  auto orphan = make_oneshot<int>();
  { auto gone = std::move(orphan.receiver); }
  // Destroying the receiver is visible to the sender at once, before it tries to send.
  EXPECT_TRUE(orphan.sender.is_closed());
  EXPECT_FALSE(orphan.sender.send(1));
}

}  // namespace
}  // namespace kiv::rt
