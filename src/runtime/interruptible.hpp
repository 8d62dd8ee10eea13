#pragma once
// The one way a host thread waits when its caller may have to give up the wait: in slices, asking
// the caller between them. Every blocking call that a host can interrupt is built on it: the
// runtime's interruptible runs (a task on the workers or on the caller's own thread), a bus host's
// waits for its calls and its shutdown, and through them the Python module's Ctrl-C.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace kiv::rt {

// What a blocking wait that a caller may want to give up asks, and how often: `asked` runs on the
// waiting thread every `every` of waiting; true means stop waiting.
struct InterruptCheck {
  std::chrono::nanoseconds every;
  std::function<bool()> asked;
};

enum class Waited : std::uint8_t {
  done,         // what was waited for came
  out_of_time,  // the budget ran out first
  interrupted,  // the interrupt check gave up first
};

// Waits until what `wait_for` waits for comes, `budget` (none: no limit) runs out, or `interrupt`
// (none: nobody to ask) gives up, whichever is first.
// - `wait_for(d)` waits at most d and returns true once what it waits for has come. It is called
//   with slices of `interrupt->every` (a minute without a check), cut to what is left of the
//   budget, and must not throw.
// - `interrupt->asked()` runs on the calling thread after each slice that did not end the wait,
//   never during one, and no more once the budget has run out.
// - An exception from `asked()` ends the wait and passes through unchanged; nothing else happens.
//   A wait that must not leave work running behind it uses wait_task.
template <class WaitFor>
Waited wait_sliced(WaitFor&& wait_for, const InterruptCheck* interrupt,
                   std::optional<std::chrono::nanoseconds> budget = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::nanoseconds every =
      interrupt ? std::max(interrupt->every, std::chrono::nanoseconds::zero()) : std::chrono::minutes(1);
  const Clock::time_point start = budget ? Clock::now() : Clock::time_point{};
  for (;;) {
    std::chrono::nanoseconds slice = every;
    if (budget) slice = std::clamp(*budget - (Clock::now() - start), std::chrono::nanoseconds::zero(), slice);
    if (wait_for(slice)) return Waited::done;
    if (budget && Clock::now() - start >= *budget) return Waited::out_of_time;
    if (interrupt && interrupt->asked()) return Waited::interrupted;
  }
}

// Waits for the end of a running task as wait_sliced does, without budget, such that the task
// never runs on once this returns, however the wait ends:
// - `wait_for(d)` waits at most d and returns true once the task has ended (or can never run
//   again); it must not throw.
// - `cancel()` asks the task to stop at its pending or next wait. It returns false when the request
//   could not be made (no memory), and is then called again after every slice until it could; it
//   must not throw.
// Returns true when the task ended by itself. When the check gives up, or throws (std::bad_alloc
// like any other exception), the task is cancelled and waited for to its end (in slices of
// `interrupt.every`, without limit and without asking the check again); then false is returned,
// or the check's exception rethrown. The task's own outcome is not looked at here: what it
// returned or threw is the caller's to pass on.
template <class WaitFor, class Cancel>
bool wait_task(WaitFor&& wait_for, Cancel&& cancel, const InterruptCheck& interrupt) {
  std::exception_ptr check_failed;
  try {
    if (wait_sliced(wait_for, &interrupt) == Waited::done) return true;
  } catch (...) {
    check_failed = std::current_exception();
  }
  bool cancelled = cancel();
  while (!wait_for(interrupt.every)) {
    if (!cancelled) cancelled = cancel();
  }
  if (check_failed) std::rethrow_exception(check_failed);
  return false;
}

}  // namespace kiv::rt
