#pragma once
// A UDP socket served by the runtime's reactor. The interface uses only the system's socket types;
// the reactor (Asio) stays in the .cpp.
//
// Life cycle: open() makes the descriptor; options, bind and local_address() work on it at once;
// attach() registers it with the reactor of the runtime that runs the calling task, after which
// send_to() and receive_from() may run, from any number of tasks at once. An attached socket must be
// destroyed before its runtime.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "runtime/task.hpp"
#include "util/os_error.hpp"

namespace kiv::rt {

// A socket address as the system hands it over.
struct RawSockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct ReceivedFrom {
  std::size_t len = 0;  // bytes stored; a longer datagram is cut to the buffer's size
  RawSockAddr from;
};

class UdpSocket {
public:
  // A UDP socket of `family` (AF_INET or AF_INET6), close-on-exec, not yet attached.
  static std::expected<UdpSocket, OsError> open(int family) noexcept;

  UdpSocket() noexcept;  // holds no socket
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();  // closes the descriptor

  bool is_open() const noexcept;
  bool is_attached() const noexcept;
  int native_handle() const noexcept;  // -1 when closed

  std::expected<void, OsError> set_option(int level, int name, int value) const noexcept;
  std::expected<int, OsError> get_option(int level, int name) const noexcept;
  // Reads the descriptor's status flags and sets O_NONBLOCK if it is not set.
  std::expected<void, OsError> set_non_blocking() const noexcept;
  std::expected<void, OsError> bind(const sockaddr* addr, socklen_t len) const noexcept;
  std::expected<RawSockAddr, OsError> local_address() const noexcept;

  // Registers the socket with the reactor of the runtime running the calling task.
  Task<std::expected<void, OsError>> attach();

  // Sends one whole datagram (MSG_NOSIGNAL) if the socket takes it now; a full socket is the error
  // EAGAIN (OsError::would_block). Needs no runtime: callable on any thread, attached or not.
  std::expected<std::size_t, OsError> try_send_to(std::span<const std::uint8_t> data, const sockaddr* to,
                                                  socklen_t to_len) const noexcept;
  // Sends the datagrams of `msgs` the socket takes now with one sendmmsg (MSG_NOSIGNAL): how many went,
  // at least one. When the first fails, that is the error (EAGAIN for a full socket); the records'
  // buffers and addresses are the caller's. Needs no runtime.
  std::expected<std::size_t, OsError> try_send_many(std::span<mmsghdr> msgs) const noexcept;
  // Waits until the socket can take a datagram. Cancellable. Requires attach().
  Task<std::expected<void, OsError>> wait_writable() const;
  // Sends one whole datagram (MSG_NOSIGNAL), waiting for writability while the socket would block.
  // Cancellable: throws operation_aborted, nothing sent. Requires attach().
  Task<std::expected<std::size_t, OsError>> send_to(std::span<const std::uint8_t> data, const sockaddr* to,
                                                    socklen_t to_len) const;
  // Receives one datagram into `buf`, waiting for one to arrive. Cancellable: throws operation_aborted
  // and takes nothing, so the next receive gets the next datagram. Requires attach().
  Task<std::expected<ReceivedFrom, OsError>> receive_from(std::span<std::uint8_t> buf) const;
  // Receives as many datagrams as are waiting, up to msgs.size(), with one recvmmsg, waiting for the
  // first to arrive; returns how many. The records' buffers and address fields are the caller's to
  // set up. Cancellable as receive_from. Requires attach().
  Task<std::expected<std::size_t, OsError>> receive_many(std::span<mmsghdr> msgs) const;

  void close() noexcept;

private:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::rt
