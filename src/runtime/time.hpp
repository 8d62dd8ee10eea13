#pragma once
// Timers: sleep, and a time-out that really stops the work it abandons.
#include <chrono>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

namespace kiv::rt {

// Suspends for `d` (zero or negative: yields once through the timer queue). Cancellable: throws
// boost::system::system_error(operation_aborted) when the awaiting task is cancelled.
Task<void> sleep(std::chrono::nanoseconds d);

namespace detail {
// Runs `body` as a child of the calling task. When `d` elapses first the child is cancelled and awaited
// to its end; returns false then. Returns true when the child finished on its own (even if it finished
// just as the time ran out: a result that exists is never thrown away). Rethrows the child's failure.
Task<bool> run_with_timeout(std::chrono::nanoseconds d, Task<void> body);

template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task`; when `d` elapses first, the task is cancelled and has stopped before this returns
// std::nullopt, so a retry can never overlap it. A failure of the task propagates.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> timeout(std::chrono::nanoseconds d, Task<T> task) {
  std::optional<T> out;
  // `out` lives in this frame, which outlives the child: run_with_timeout awaits the child's end.
  co_await detail::run_with_timeout(d, detail::store_result(std::move(task), out));
  co_return out;
}

// As above for a task without a result: true when it finished, false when it timed out.
inline Task<bool> timeout(std::chrono::nanoseconds d, Task<void> task) {
  return detail::run_with_timeout(d, std::move(task));
}

}  // namespace kiv::rt
