#include "runtime/time.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kiv::rt {

namespace asio = boost::asio;

Task<void> sleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

namespace {
bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

Task<bool> run_with_timeout(std::chrono::nanoseconds d, Task<void> body) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  // The group waits for both operations to end: when the timer wins, the child is cancelled and then
  // awaited, so it has stopped before this returns.
  auto [order, child_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(body), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!child_error) co_return true;  // finished, possibly just as the time ran out: its result stands
  if (!timer_error && is_aborted(child_error)) co_return false;
  std::rethrow_exception(child_error);
}

}  // namespace detail
}  // namespace kiv::rt
