/*
 * Turns the tasks into deferred child operations and awaits them as one parallel group, whose
 * exceptions, one slot per child, decide the outcome.
 */
#include "runtime/join_all.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator once frames are inlined into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/use_task.hpp"

namespace kiv::rt {

namespace asio = boost::asio;

Task<void> join_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // Deferred, so no child runs until the group is awaited: a throw while this list is built leaves
  // none running.
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  // A failing child does not cancel its siblings.
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), use_task);
  (void)order;
  // Slots follow list position, not completion: if task 2 fails first and task 0 later, task 0's
  // exception is thrown and task 2's is dropped.
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace kiv::rt
