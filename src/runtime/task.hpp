#pragma once
// The coroutine type every asynchronous operation of the library returns. Deliberately light: only the
// awaitable machinery, none of the I/O headers, so public headers across the tree can name Task<T>.
#include <boost/asio/awaitable.hpp>

namespace kiv::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace kiv::rt
