/*
 * Makes every socket system call directly on the raw descriptor and uses Asio only to wait for
 * readiness and, once attached, to own and close that descriptor. The waiting send and receive
 * operations share one loop: try the call without blocking, return on success or a hard error, and
 * suspend in wait_ready() only when the kernel reports that it would block. They need open() and
 * then attach(), while the plain calls need only the descriptor. System failures come back as
 * OsError values; cancellation of a wait is thrown.
 */
#include "runtime/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/serial_executor.hpp"
#include "runtime/use_task.hpp"

namespace kiv::rt {

namespace asio = boost::asio;
using Protocol = asio::generic::datagram_protocol;

// Three states: no descriptor (fd is -1), descriptor alone, and descriptor with sock. fd keeps its
// value after attaching, since the system calls go on using it.
struct UdpSocket::Impl {
  int fd = -1;
  // Kept from open() because attach() must name the protocol when it assigns the descriptor.
  int family = AF_UNSPEC;
  // Owns fd once attached; until then the descriptor is ours to close.
  std::optional<Protocol::socket> sock;

  ~Impl() { close(); }

  // Exactly one branch closes the descriptor, so it is never closed twice. Resetting fd makes a
  // repeated call, such as the destructor's after an explicit close(), do nothing.
  void close() noexcept {
    if (sock) {
      // The overload taking an error code is needed here: an exception leaving this noexcept
      // function would terminate the process.
      boost::system::error_code ec;
      sock->close(ec);
      sock.reset();
    } else if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
};

namespace {

// Waits for readiness; a cancelled wait propagates as the runtime's cancellation (operation_aborted).
Task<std::expected<void, OsError>> wait_ready(Protocol::socket& sock, Protocol::socket::wait_type what) {
  boost::system::error_code ec;
  // Captures the wait's error in ec instead of throwing it, so that cancellation can be told apart
  // from ordinary failures.
  co_await sock.async_wait(what, asio::redirect_error(use_task, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(OsError{ec.value()});
  co_return std::expected<void, OsError>{};
}

}  // namespace

// These members are defined here because unique_ptr needs the complete Impl to delete it. Move
// assignment destroys the target's old Impl, closing its descriptor, and a moved-from socket
// counts as closed.
UdpSocket::UdpSocket() noexcept = default;
UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

std::expected<UdpSocket, OsError> UdpSocket::open(int family) noexcept {
  std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
  if (!impl) return std::unexpected(OsError{ENOMEM});
  impl->fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  // On failure fd is -1, so destroying impl closes nothing.
  if (impl->fd < 0) return std::unexpected(OsError::last());
  impl->family = family;
  return UdpSocket(std::move(impl));
}

bool UdpSocket::is_open() const noexcept { return impl_ && impl_->fd >= 0; }

bool UdpSocket::is_attached() const noexcept { return impl_ && impl_->sock.has_value(); }

int UdpSocket::native_handle() const noexcept { return impl_ ? impl_->fd : -1; }

// On a closed socket the handle is -1 and the kernel answers EBADF, so the plain calls need no
// check of their own.
std::expected<void, OsError> UdpSocket::set_option(int level, int name, int value) const noexcept {
  if (::setsockopt(native_handle(), level, name, &value, sizeof value) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<int, OsError> UdpSocket::get_option(int level, int name) const noexcept {
  // Starts at zero because some options make the kernel write fewer bytes than an int holds.
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(native_handle(), level, name, &value, &len) != 0) return std::unexpected(OsError::last());
  return value;
}

std::expected<void, OsError> UdpSocket::set_non_blocking() const noexcept {
  const int fd = native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(OsError::last());
  // F_SETFL replaces the status flags as a whole, so the new bit is added to those just read.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(OsError::last());
  }
  return {};
}

std::expected<void, OsError> UdpSocket::bind(const sockaddr* addr, socklen_t len) const noexcept {
  if (::bind(native_handle(), addr, len) != 0) return std::unexpected(OsError::last());
  return {};
}

std::expected<RawSockAddr, OsError> UdpSocket::local_address() const noexcept {
  RawSockAddr a;
  // The kernel reads len as the room available and overwrites it with the address's real size.
  a.len = sizeof a.storage;
  if (::getsockname(native_handle(), reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) {
    return std::unexpected(OsError::last());
  }
  return a;
}

Task<std::expected<void, OsError>> UdpSocket::attach() {
  if (!is_open()) co_return std::unexpected(OsError{EBADF});
  // Attaching again succeeds without registering a second time.
  if (impl_->sock) co_return std::expected<void, OsError>{};
  auto ex = context_executor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  impl_->sock.emplace(ex);
  impl_->sock->assign(Protocol(impl_->family, IPPROTO_UDP), impl_->fd, ec);
  // Tell the reactor the descriptor is non-blocking already, so no operation changes the socket's
  // state later (concurrent tasks then only read it).
  if (!ec) impl_->sock->native_non_blocking(true, ec);
  if (ec) {
    if (impl_->sock->is_open()) impl_->sock->release(ec);  // the descriptor stays ours to close
    impl_->sock.reset();
    co_return std::unexpected(OsError{ec.value()});
  }
  co_return std::expected<void, OsError>{};
}

std::expected<std::size_t, OsError> UdpSocket::try_send_to(std::span<const std::uint8_t> data, const sockaddr* to,
                                                           socklen_t to_len) const noexcept {
  for (;;) {
    // MSG_DONTWAIT keeps this one call from blocking even if O_NONBLOCK was never set. Only an
    // interrupted call is repeated.
    const ssize_t n = ::sendto(native_handle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT, to, to_len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

std::expected<std::size_t, OsError> UdpSocket::try_send_many(std::span<mmsghdr> msgs) const noexcept {
  for (;;) {
    const int n = ::sendmmsg(native_handle(), msgs.data(), static_cast<unsigned>(msgs.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    // May be fewer than asked: if 3 of 5 go out, this returns 3 and the caller resumes at msgs[3].
    // Whatever stopped the fourth is not reported here.
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(OsError{EAGAIN});  // nothing taken (an empty list included)
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

Task<std::expected<void, OsError>> UdpSocket::wait_writable() const {
  if (!is_attached()) co_return std::unexpected(OsError{EBADF});
  co_return co_await wait_ready(*impl_->sock, Protocol::socket::wait_write);
}

Task<std::expected<std::size_t, OsError>> UdpSocket::send_to(std::span<const std::uint8_t> data, const sockaddr* to,
                                                             socklen_t to_len) const {
  if (!is_attached()) co_return std::unexpected(OsError{EBADF});
  // Readiness is assumed until the kernel says otherwise: the common case costs one system call.
  for (;;) {
    auto sent = try_send_to(data, to, to_len);
    // Success and hard errors both leave here; only a full socket goes on to wait.
    if (sent || !sent.error().would_block()) co_return sent;
    // Readiness is only a hint, as another task may fill the buffer first, so the loop tries again
    // instead of assuming success. Cancellation can strike only here, when the datagram has not
    // been taken.
    if (auto w = co_await wait_ready(*impl_->sock, Protocol::socket::wait_write); !w) co_return std::unexpected(w.error());
  }
}

Task<std::expected<ReceivedFrom, OsError>> UdpSocket::receive_from(std::span<std::uint8_t> buf) const {
  if (!is_attached()) co_return std::unexpected(OsError{EBADF});
  for (;;) {
    // Built afresh on each pass, so the address length offered to the kernel is again the full
    // storage size.
    ReceivedFrom r;
    r.from.len = sizeof r.from.storage;
    const ssize_t n = ::recvfrom(impl_->fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&r.from.storage), &r.from.len);
    // Zero is a valid result: an empty datagram, not the end of a stream.
    if (n >= 0) {
      r.len = static_cast<std::size_t>(n);
      co_return r;
    }
    // Saved at once, before other calls can change errno.
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(OsError{err});
    // The reactor re-arms the descriptor when the wait is queued, so a datagram that arrived since the
    // read above still wakes it.
    if (auto w = co_await wait_ready(*impl_->sock, Protocol::socket::wait_read); !w) co_return std::unexpected(w.error());
  }
}

Task<std::expected<std::size_t, OsError>> UdpSocket::receive_many(std::span<mmsghdr> msgs) const {
  if (!is_attached()) co_return std::unexpected(OsError{EBADF});
  for (;;) {
    const int n = ::recvmmsg(impl_->fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
    // Returns what was queued, without waiting to fill msgs: with 3 datagrams waiting and room for
    // 8, the result is 3. The kernel overwrites each used record's msg_len and msg_namelen, so a
    // caller reusing records must restore the address lengths first.
    if (n >= 0) co_return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(OsError{err});
    if (auto w = co_await wait_ready(*impl_->sock, Protocol::socket::wait_read); !w) co_return std::unexpected(w.error());
  }
}

void UdpSocket::close() noexcept {
  if (impl_) impl_->close();
}

}  // namespace kiv::rt
