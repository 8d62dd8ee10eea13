// The one interruptible wait: how wait_sliced slices, budgets and asks, and wait_task's promise
// that the task it waits for never runs on after it returns. Fakes stand in for the task here;
// the runtime's interruptible runs built on them are tested in runtime_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/interruptible.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A wait whose object comes with slice number `comes_at` (1-based; 0: never), recording the
// slices it was given.
struct FakeWait {
  int comes_at = 0;
  std::vector<nanoseconds> slices;
  bool operator()(nanoseconds d) {
    slices.push_back(d);
    return static_cast<int>(slices.size()) == comes_at;
  }
};

// A check that gives up at its `gives_up_at`th asking (0: never).
struct Asker {
  int gives_up_at = 0;
  int asked = 0;
  InterruptCheck every(nanoseconds d) {
    return {d, [this] { return ++asked == gives_up_at; }};
  }
};

TEST(WaitSliced, EndsWithWhicheverComesFirst) {
  struct Case {
    std::string name;
    int comes_at;
    int gives_up_at;  // -1: no check at all
    std::optional<nanoseconds> budget;
    Waited expected;
    int slices;
    int asked;
    nanoseconds slice;  // what every slice was
  };
  const Case cases[] = {
      {"comes in the first slice", 1, 1, std::nullopt, Waited::done, 1, 0, 1ms},
      {"comes after the check said no twice", 3, 0, std::nullopt, Waited::done, 3, 2, 1ms},
      {"the check gives up", 0, 3, std::nullopt, Waited::interrupted, 3, 3, 1ms},
      {"without a check, slices of a minute", 2, -1, std::nullopt, Waited::done, 2, 0, 1min},
      {"a budget spent is not asked about", 0, 1, 0ns, Waited::out_of_time, 1, 0, 0ns},
      {"a large budget leaves the slices alone", 0, 2, 1h, Waited::interrupted, 2, 2, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWait wait{c.comes_at, {}};
    Asker asker{c.gives_up_at};
    const InterruptCheck check = asker.every(1ms);
    EXPECT_EQ(wait_sliced(wait, c.gives_up_at < 0 ? nullptr : &check, c.budget), c.expected);
    EXPECT_EQ(static_cast<int>(wait.slices.size()), c.slices);
    EXPECT_EQ(asker.asked, c.asked);
    for (const auto s : wait.slices) EXPECT_EQ(s, c.slice);
  }
}

// The last slice is cut to what is left of the budget, and the budget then ends the wait.
TEST(WaitSliced, ABudgetCutsTheLastSlice) {
  std::vector<nanoseconds> slices;
  const auto sleeping = [&](nanoseconds d) {
    slices.push_back(d);
    std::this_thread::sleep_for(d);
    return false;
  };
  const InterruptCheck never{1h, [] { return false; }};
  EXPECT_EQ(wait_sliced(sleeping, &never, 5ms), Waited::out_of_time);
  ASSERT_FALSE(slices.empty());
  for (const auto s : slices) EXPECT_LE(s, 5ms);
}

TEST(WaitSliced, ACheckThatThrowsEndsTheWait) {
  FakeWait wait{0, {}};
  const InterruptCheck throws{1ms, []() -> bool { throw std::runtime_error("check"); }};
  EXPECT_THROW(wait_sliced(wait, &throws), std::runtime_error);
  EXPECT_EQ(wait.slices.size(), 1u);
}

// A task that ends by itself with slice `ends_at` unless cancelled first, then `after_cancel`
// slices after the cancellation could be made; making it fails `cancel_fails` times first.
struct FakeTask {
  int ends_at = 0;
  int after_cancel = 0;
  int cancel_fails = 0;
  int slices = 0;
  int cancel_calls = 0;
  std::optional<int> cancelled_at;  // the slice count when the cancellation was made
  bool ended = false;
  bool wait(nanoseconds) {
    ++slices;
    ended = cancelled_at ? slices >= *cancelled_at + after_cancel : slices == ends_at;
    return ended;
  }
  bool cancel() {
    ++cancel_calls;
    if (cancel_fails-- > 0) return false;
    if (!cancelled_at) cancelled_at = slices;
    return true;
  }
};

TEST(WaitTask, TheTaskHasEndedWhateverEndsTheWait) {
  enum class Check { gives_no, gives_up, throws_error, throws_no_memory };
  struct Case {
    std::string name;
    FakeTask task;
    Check check;
    bool returns;
    int cancel_calls;
  };
  const Case cases[] = {
      {"ends by itself", {.ends_at = 3}, Check::gives_no, true, 0},
      {"given up, ends two slices later", {.after_cancel = 2}, Check::gives_up, false, 1},
      {"the check throws", {.after_cancel = 2}, Check::throws_error, false, 1},
      {"the check runs out of memory", {.after_cancel = 1}, Check::throws_no_memory, false, 1},
      {"the cancellation is made on the third try", {.after_cancel = 1, .cancel_fails = 2}, Check::gives_up, false, 3},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const InterruptCheck check{1ms, [&]() -> bool {
                                 ++asked;
                                 switch (c.check) {
                                   case Check::gives_no: return false;
                                   case Check::gives_up: return asked == 2;
                                   case Check::throws_error: throw std::runtime_error("check");
                                   case Check::throws_no_memory: throw std::bad_alloc();
                                 }
                                 return false;
                               }};
    FakeTask& t = c.task;
    const auto run = [&] {
      return wait_task([&](nanoseconds d) { return t.wait(d); }, [&] { return t.cancel(); }, check);
    };
    switch (c.check) {
      case Check::throws_error: EXPECT_THROW(run(), std::runtime_error); break;
      case Check::throws_no_memory: EXPECT_THROW(run(), std::bad_alloc); break;
      default: EXPECT_EQ(run(), c.returns);
    }
    EXPECT_TRUE(t.ended) << "returned while the task ran";
    EXPECT_EQ(t.cancel_calls, c.cancel_calls);
    // Once given up, the check is not asked again while the task winds down.
    EXPECT_EQ(asked, c.check == Check::gives_up ? 2 : c.check == Check::gives_no ? t.slices - 1 : 1);
  }
}

}  // namespace
}  // namespace kiv::rt
