// An Asio operation awaited with use_task: its result as use_awaitable gives it, and a start that
// throws ends in the awaiting task, never in the worker running it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/keep_going.hpp"
#include "runtime/runtime.hpp"
#include "runtime/use_task.hpp"
#include "support.hpp"
#include "support/failing_alloc.hpp"

namespace kiv::rt {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::join_bounded;
using testing::make_runtime;

// What a start does with the handler it is given before it throws (or not).
enum class Start { ThrowsFirst, ThrowsHoldingIt, ThrowsKeepingACopy, DropsIt };

// A handler a start kept when it threw; invoked and destroyed after the task went on.
struct Kept {
  std::function<void()> invoke;
};

template <class Handler>
struct Keep {
  std::shared_ptr<Handler> h;
  void operator()() const { (*h)(error_code{}); }
};

Task<void> start_op(Start how, Kept* kept) {
  co_await asio::async_initiate<const UseTask&, void(error_code)>(
      [how, kept](auto handler) {
        using H = decltype(handler);
        switch (how) {
          case Start::ThrowsFirst:
            throw std::bad_alloc();
          case Start::ThrowsHoldingIt: {
            H held(std::move(handler));
            throw std::logic_error("start failed");
          }
          case Start::ThrowsKeepingACopy:
            kept->invoke = Keep<H>{std::make_shared<H>(std::move(handler))};
            throw std::runtime_error("start failed");
          case Start::DropsIt:
            return;
        }
      },
      use_task);
}

TEST(UseTask, AStartThatThrowsEndsInTheAwaitingTask) {
  auto rt = make_runtime("kvusetask", 2);
  ASSERT_TRUE(rt);
  struct Case {
    const char* name;
    Start how;
    std::string expected;  // what the task catches
  };
  const std::vector<Case> cases = {
      {"throws before taking the handler", Start::ThrowsFirst, "std::bad_alloc"},
      {"throws while it holds the handler", Start::ThrowsHoldingIt, "start failed"},
      {"throws and leaves a copy behind", Start::ThrowsKeepingACopy, "start failed"},
      {"drops the handler without a word", Start::DropsIt, "Operation canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = std::make_shared<Kept>();
    auto h = rt->spawn([](Start how, std::shared_ptr<Kept> kept) -> Task<std::string> {
      std::string caught;
      try {
        // Made in a statement of its own: GCC 12 may destroy a temporary with a destructor twice
        // inside a co_await expression.
        auto op = start_op(how, kept.get());
        co_await std::move(op);
        caught = "nothing";
      } catch (const std::exception& e) {
        caught = e.what();
      }
      // The task goes on: it can still wait.
      co_await sleep(1ms);
      co_return caught;
    }(c.how, kept));
    const auto r = rt->block_on(join_bounded(h));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_NE(r->find(c.expected), std::string::npos) << *r;
    // A copy the failed start left behind reaches nothing, now or when it goes.
    if (kept->invoke) kept->invoke();
    kept.reset();
  }
  EXPECT_EQ(rt->handlers_thrown(), 0u);
}

// The handler given to a start: completed later from another thread, or at once, inside the start.
TEST(UseTask, ACompletionReachesTheTaskWhenAndWhereverItComes) {
  auto rt = make_runtime("kvusetask", 2);
  ASSERT_TRUE(rt);
  for (const bool inside_the_start : {false, true}) {
    SCOPED_TRACE(inside_the_start ? "inside the start" : "from another thread");
    auto h = rt->spawn([](bool inside) -> Task<int> {
      co_return co_await asio::async_initiate<const UseTask&, void(error_code, int)>(
          [inside](auto handler) {
            if (inside) {
              handler(error_code{}, 7);
              return;
            }
            std::thread([h = std::move(handler)]() mutable {
              std::this_thread::sleep_for(5ms);
              auto ex = h.get_executor();
              asio::post(ex, [h = std::move(h)]() mutable { h(error_code{}, 7); });
            }).detach();
          },
          use_task);
    }(inside_the_start));
    const auto r = rt->block_on(join_bounded(h));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 7);
  }
}

// The results, as use_awaitable gives them.
TEST(UseTask, ResultsAreThoseOfUseAwaitable) {
  auto rt = make_runtime("kvusetask", 1);
  ASSERT_TRUE(rt);
  const auto finish = [](auto... args) {
    return [=](auto handler) { handler(args...); };
  };
  rt->block_on([&]() -> Task<void> {
    EXPECT_EQ((co_await asio::async_initiate<const UseTask&, void(error_code, int)>(finish(error_code{}, 5), use_task)),
              5);
    EXPECT_EQ((co_await asio::async_initiate<const UseTask&, void(int, char)>(finish(1, 'x'), use_task)),
              std::make_tuple(1, 'x'));
    co_await asio::async_initiate<const UseTask&, void()>(finish(), use_task);
    bool thrown = false;
    try {
      co_await asio::async_initiate<const UseTask&, void(error_code)>(
          finish(error_code(asio::error::connection_reset)), use_task);
    } catch (const boost::system::system_error& e) {
      thrown = e.code() == asio::error::connection_reset;
    }
    EXPECT_TRUE(thrown);
    thrown = false;
    try {
      co_await asio::async_initiate<const UseTask&, void(std::exception_ptr, int)>(
          finish(std::make_exception_ptr(std::out_of_range("x")), 0), use_task);
    } catch (const std::out_of_range&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  }());
}

// A task cancelled while its operation waits gets operation_aborted there, as with use_awaitable.
TEST(UseTask, CancellationReachesTheOperation) {
  auto rt = make_runtime("kvusetask", 2);
  ASSERT_TRUE(rt);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  auto h = rt->spawn([](std::shared_ptr<std::atomic<bool>> waiting) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(1h);
    waiting->store(true);
    co_await timer.async_wait(use_task);
  }(waiting));
  for (int i = 0; i < 60000 && !waiting->load(); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);  // into the wait
  h.abort();
  const auto r = rt->block_on(timeout(60s, h.join()));
  ASSERT_TRUE(r) << "the cancelled wait never ended";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is_cancelled());
}

// Every allocation of a loop whose round sleeps, failed in turn on a fresh thread (so that none
// comes from a thread's recycled blocks): each lands in the round, which the loop gives up and runs
// again, or outside the loop before it started. A failed start of the sleep's timer wait used to
// tear the task down unfinished.
TEST(UseTask, AFailedSleepStartIsARoundGivenUp) {
  auto rt = make_runtime("kvusetask", 1);
  ASSERT_TRUE(rt);
  bool hit_inside = false;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    struct Seen {
      bool entered = false;
      bool slept = false;
      int given_up = 0;
      bool threw = false;
      std::uint64_t failed = 0;
    } seen;
    std::thread([&] {
      const auto before = kiv::test::allocations_failed();
      kiv::test::fail_allocations_from(n);
      try {
        rt->run_on_caller([](Seen& s) -> Task<void> {
          s.entered = true;
          co_await keep_going(
              [&]() -> Task<bool> {
                co_await sleep(1ms);
                s.slept = true;
                co_return false;
              },
              [&]() noexcept { ++s.given_up; });
        }(seen));
      } catch (const std::bad_alloc&) {
        seen.threw = true;
      }
      kiv::test::fail_allocations_from(0);
      seen.failed = kiv::test::allocations_failed() - before;
    }).join();
    if (seen.failed == 0) {
      EXPECT_TRUE(seen.slept);
      break;  // the run made fewer than n allocations
    }
    if (seen.threw) {
      // Only a failure before the loop started may leave the call.
      EXPECT_FALSE(seen.entered) << "the loop was torn down by a failure inside it";
    } else {
      EXPECT_TRUE(seen.slept);
      EXPECT_LE(seen.given_up, 1);
      if (seen.given_up == 1) hit_inside = true;
    }
    ASSERT_LT(n, 10000);
  }
  EXPECT_TRUE(hit_inside) << "no failure landed in a round";
  EXPECT_EQ(rt->handlers_thrown(), 0u);
}

}  // namespace
}  // namespace kiv::rt
