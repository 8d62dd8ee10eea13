#pragma once
// Waiting for whichever of two things comes first: a task's result or a stop signal (for example
// a shutdown latch). The loser is cancelled and has ended before the wait returns.
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace kiv::rt {

namespace detail {
// True when `body` finished first (a result that exists is never thrown away, even if `stop`
// completed at the same moment); false when `stop` did. Rethrows the body's failure.
Task<bool> run_until(Task<void> stop, Task<void> body);
}  // namespace detail

// Runs `task`; when `stop` completes first, the task is cancelled and std::nullopt returned.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> until(Task<void> stop, Task<T> task) {
  std::optional<T> out;
  co_await detail::run_until(std::move(stop), detail::store_result(std::move(task), out));
  co_return out;
}

inline Task<bool> until(Task<void> stop, Task<void> task) { return detail::run_until(std::move(stop), std::move(task)); }

}  // namespace kiv::rt
