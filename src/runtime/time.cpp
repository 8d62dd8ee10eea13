#include "runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/select.hpp"
#include "runtime/use_task.hpp"

namespace kiv::rt {

namespace asio = boost::asio;

Task<void> sleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(use_task);
}

namespace detail {

Task<bool> run_with_timeout(std::chrono::nanoseconds d, Task<void> body) {
  // The body is cancelled and awaited when the timer wins, so it has stopped before this returns.
  co_return co_await run_until(sleep(d), std::move(body));
}

}  // namespace detail
}  // namespace kiv::rt
