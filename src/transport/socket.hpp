#pragma once
// The transport's UDP socket: made, tuned and bound by with_config, served by the runtime, and shared
// by reference counting between the tasks that use it. Sends may run from many tasks at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "runtime/task.hpp"
#include "runtime/udp_socket.hpp"
#include "transport/address.hpp"
#include "transport/packet.hpp"
#include "util/bytes.hpp"
#include "util/os_error.hpp"

namespace kiv::transport {

struct SocketConfig {
    SocketAddr bind_addr;
    std::size_t recv_buffer_size = 0;  // SO_RCVBUF, bytes (the kernel takes at most INT32_MAX)
    std::size_t send_buffer_size = 0;  // SO_SNDBUF, bytes
};

// One received datagram: its bytes (at most MAX_PACKET_SIZE) and where it came from.
struct Datagram {
    Bytes bytes;
    SocketAddr from;
};

// One datagram to send and where to.
struct Outgoing {
    std::span<const std::uint8_t> bytes;
    SocketAddr to;
};

class KivSocket {
public:
    // Creates a UDP socket of bind_addr's family (close-on-exec), sets the two buffer sizes, makes
    // it non-blocking, binds it and registers it with the runtime running the calling task. The
    // address is never shared: a port some other socket holds fails with EADDRINUSE, whatever that
    // socket's options. Any failure closes the descriptor and returns the failing step's error.
    static rt::Task<std::expected<std::shared_ptr<KivSocket>, OsError>> with_config(SocketConfig config);

    KivSocket(const KivSocket&) = delete;
    KivSocket& operator=(const KivSocket&) = delete;

    // Sends one complete datagram if the socket takes it now; a full socket is an error that
    // would_block() names. Returns the bytes sent.
    std::expected<std::size_t, OsError> try_send_to(std::span<const std::uint8_t> datagram,
                                                    const SocketAddr& target) const noexcept {
        return sock_.try_send_to(datagram, target.data(), target.size());
    }
    // Sends the datagrams as send_to would, many per system call, as far as the socket takes them
    // now: how many were dealt with, counting from the first; it stops early only at a full
    // socket. failed[i] gets the error of a datagram that was refused (and stays empty otherwise).
    std::size_t try_send_many(std::span<const Outgoing> datagrams, std::span<std::optional<OsError>> failed) const noexcept;
    // Waits until the socket can take a datagram again.
    rt::Task<std::expected<void, OsError>> wait_writable() const { return sock_.wait_writable(); }
    // Sends one complete datagram; waits while the socket would block. Returns the bytes sent.
    rt::Task<std::expected<std::size_t, OsError>> send_to(std::span<const std::uint8_t> datagram,
                                                          SocketAddr target) const;
    // Receives one datagram; a longer one than MAX_PACKET_SIZE arrives cut to that size. Cancellable:
    // a receive abandoned by a time-out takes nothing from the socket.
    rt::Task<std::expected<Datagram, OsError>> recv_from() const;
    // Receives up to `records.size()` datagrams with one system call, waiting for the first; how
    // many came. The records are a ReceiveBatch's (receive_batch.hpp). Cancellable as recv_from.
    rt::Task<std::expected<std::size_t, OsError>> recv_many(std::span<mmsghdr> records) const {
        return sock_.receive_many(records);
    }

    // The bound address, with the port the kernel chose for port 0.
    const SocketAddr& local_addr() const noexcept { return local_addr_; }
    int native_handle() const noexcept { return sock_.native_handle(); }
    std::expected<void, OsError> set_option(int level, int name, int value) const noexcept {
        return sock_.set_option(level, name, value);
    }
    std::expected<int, OsError> get_option(int level, int name) const noexcept { return sock_.get_option(level, name); }

private:
    KivSocket(rt::UdpSocket sock, SocketAddr local) noexcept : sock_(std::move(sock)), local_addr_(local) {}
    rt::UdpSocket sock_;
    SocketAddr local_addr_;
};

// The size the kernel is handed for a buffer-size option: larger requests saturate.
int socket_option_size(std::size_t bytes) noexcept;

}  // namespace kiv::transport
