// The rule of the long-lived loops: a round that throws is counted and the loop goes on after a
// pause; only the task's own cancellation ends it otherwise than by its own decision.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/keep_going.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "support.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using testing::join_bounded;
using testing::make_runtime;

struct Counts {
  std::atomic<int> rounds{0};
  std::atomic<int> given_up{0};
};

Task<void> counted_loop(std::shared_ptr<Counts> c, std::function<Task<bool>(int)> round) {
  co_await keep_going([&] { return round(c->rounds++); }, [&]() noexcept { c->given_up++; });
}

Task<bool> throw_then_go_on(int round, std::exception_ptr e, int throws) {
  co_await sleep(0ns);
  if (round < throws) std::rethrow_exception(e);
  co_return round < throws + 2;  // two quiet rounds, then done
}

TEST(KeepGoing, ARoundThatThrowsIsCountedAndTheLoopGoesOn) {
  auto rt = make_runtime("kvkeep");
  ASSERT_TRUE(rt);
  struct Case {
    const char* name;
    std::exception_ptr thrown;
  };
  // An operation_aborted that is not this task's cancellation (a socket closed under a read) is a
  // fault like any other.
  const std::vector<Case> cases = {
      {"out of memory", std::make_exception_ptr(std::bad_alloc())},
      {"a logic error", std::make_exception_ptr(std::logic_error("bug"))},
      {"an aborted operation",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted))},
      {"not an exception", std::make_exception_ptr(42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = std::make_shared<Counts>();
    auto h = rt->spawn(counted_loop(counts, [e = c.thrown](int r) { return throw_then_go_on(r, e, 3); }));
    auto r = rt->block_on(join_bounded(h));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    EXPECT_EQ(counts->given_up.load(), 3);
    EXPECT_EQ(counts->rounds.load(), 6);  // three thrown, two quiet, the one that said done
  }
}

TEST(KeepGoing, CancellationEndsTheLoopUncounted) {
  auto rt = make_runtime("kvkeepc");
  ASSERT_TRUE(rt);
  // Cancelled in a round (asleep for good) or in the pause after a throw.
  struct Case {
    const char* name;
    std::function<Task<bool>(int)> round;
    int given_up_at_most;
  };
  const std::vector<Case> cases = {
      {"in a round",
       [](int) -> Task<bool> {
         co_await sleep(1h);
         co_return true;
       },
       0},
      {"in the pause", [](int) -> Task<bool> { throw std::bad_alloc(); }, 1 << 20},
      // A round cut short that fails otherwise: the loop still ends as cancelled.
      {"in a round that throws something else as it is cut short",
       [](int) -> Task<bool> {
         try {
           co_await sleep(1h);
         } catch (...) {
           throw std::runtime_error("cleaning up failed");
         }
         co_return true;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto counts = std::make_shared<Counts>();
      auto h = rt->spawn(counted_loop(counts, c.round));
      rt->block_on(sleep(30ms));
      h.abort();
      auto r = rt->block_on(join_bounded(h));
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
      EXPECT_LE(counts->given_up.load(), c.given_up_at_most);
    }
    {
      // A stop signal around the loop: it ends at once, and the stop wins.
      auto counts = std::make_shared<Counts>();
      const bool finished = rt->block_on([](std::shared_ptr<Counts> counts, std::function<Task<bool>(int)> round) -> Task<bool> {
        LatchedNotify stop;
        auto stopper = [](LatchedNotify& s) -> Task<void> {
          co_await sleep(30ms);
          s.fire();
        };
        auto waiter = [](LatchedNotify& s, Task<void> fire) -> Task<void> {
          co_await std::move(fire);
          co_await s.wait();
        };
        // Made first: a temporary with a destructor in a co_await expression may be destroyed twice
        // by GCC 12.
        auto stopping = waiter(stop, stopper(stop));
        auto loop = counted_loop(counts, std::move(round));
        co_return co_await until(std::move(stopping), std::move(loop));
      }(counts, c.round));
      EXPECT_FALSE(finished);
      EXPECT_LE(counts->given_up.load(), c.given_up_at_most);
    }
  }
}

TEST(KeepGoing, AThrowThatRepeatsPausesBetweenRounds) {
  auto rt = make_runtime("kvkeepp");
  ASSERT_TRUE(rt);
  auto counts = std::make_shared<Counts>();
  const auto start = std::chrono::steady_clock::now();
  auto h = rt->spawn(counted_loop(counts, [](int) -> Task<bool> { throw std::bad_alloc(); }));
  rt->block_on(sleep(200ms));
  h.abort();
  (void)rt->block_on(join_bounded(h));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A busy machine only makes the rounds fewer; without the pause they would be thousands.
  EXPECT_GE(counts->given_up.load(), 1);
  EXPECT_LE(counts->given_up.load(), elapsed / kGivenUpPause + 1);
}

}  // namespace
}  // namespace kiv::rt
