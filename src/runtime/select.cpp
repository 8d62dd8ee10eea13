/*
 * Races a body task against a stop task on the caller's executor and reduces their two outcomes to
 * a bool or the body's exception.
 */
#include "runtime/select.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/use_task.hpp"

namespace kiv::rt::detail {

namespace asio = boost::asio;

namespace {
// `e` must not be null, since rethrowing a null pointer is undefined; the caller tests that first.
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

Task<bool> run_until(Task<void> stop, Task<void> body) {
  auto ex = co_await asio::this_coro::executor;
  // The first to end, even by throwing, cancels the other, but the wait resumes only once both
  // have ended, so both errors are final.
  auto [order, body_error, stop_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(body), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_task);
  (void)order;
  if (!body_error) co_return true;
  // If the caller itself is cancelled, both sides abort, `stop_error` is set, and the abort is
  // rethrown below instead of passing for a stop.
  if (!stop_error && is_aborted(body_error)) co_return false;
  std::rethrow_exception(body_error);
}

}  // namespace kiv::rt::detail
