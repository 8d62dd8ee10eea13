#pragma once
// The one rule for a long-lived loop that its owner counts on to keep running (a node's receive or
// heartbeat loop, a bus's shard worker): a round that throws (out of memory, say) is given up and
// counted, and after a short pause the next round runs. A spawned task that throws simply ends, and
// nobody looks at how it ended until shutdown; a loop that stopped so would go on looking alive.
//
// A loop for which going on would be wrong does not use this: it ends in a way its owner sees.
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace kiv::rt {

// The pause after a round that threw: a throw that repeats costs a wake-up this often, not a spin.
inline constexpr std::chrono::milliseconds kGivenUpPause{10};

// Runs `round()` (a callable giving a Task<bool>: true to run another round, false when the loop is
// done) again and again. A round that throws anything but this task's own cancellation is given up:
// `given_up()` (noexcept) counts it, and after kGivenUpPause the next round starts. State that must
// outlive a round lives with the caller; a round may be a single pass or the whole loop, which
// then starts over. Cancellation (an abort, a time-out or stop signal around this task) ends the
// loop with operation_aborted, whatever the round threw as it was cut short; when the runtime
// stops, the frame is destroyed and nothing more runs. With GCC 12, pass `round` and `given_up` as
// objects without destructors (a lambda capturing by reference, a plain pointer) or make the task
// in a statement of its own: a temporary with a destructor inside a co_await expression may be
// destroyed twice.
template <class Round, class GivenUp>
Task<void> keep_going(Round round, GivenUp given_up, std::chrono::nanoseconds pause = kGivenUpPause) {
  for (;;) {
    std::exception_ptr thrown;
    bool again = false;
    try {
      // Awaited into a variable, never in a condition: GCC 12 can miscompile a co_await in an if
      // condition whose call takes a parameter or a converted temporary (seen: a wrong `this`).
      again = co_await round();
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!thrown) {
      if (!again) co_return;
      continue;
    }
    // A throw on the way out of a cancelled task is the cancellation, not a fault, whatever it is
    // (a round cut short may fail otherwise): the loop ends as cancelled.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) detail::throw_cancelled();
    thrown = nullptr;
    given_up();
    try {
      co_await sleep(pause);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!thrown) continue;
    state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) detail::throw_cancelled();
    // Not even a timer could be made (out of memory): this thread pauses instead.
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace kiv::rt
