#pragma once
// An attacker's send loop: datagrams blasted from one UDP socket at a steady pace, in sendmmsg
// batches, each one written by the caller. Header-only, so benchmarks can use it too.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

#include "transport/address.hpp"

namespace kiv::test {

// Sends `count` datagrams from the socket `fd` to `to`, spread evenly over `span`.
// `make(i, buffer)` writes datagram i (at most 256 bytes) and returns its length. Returns how many
// the kernel took; a full send buffer is waited out, other errors end the flood early.
template <class Make>
std::size_t flood(int fd, const transport::SocketAddr& to, std::size_t count, std::chrono::nanoseconds span,
                  Make&& make) {
    constexpr std::size_t kBatch = 64;
    std::array<std::array<std::uint8_t, 256>, kBatch> bufs;
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs{};
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < count) {
        std::this_thread::sleep_until(start + span * sent / count);
        const std::size_t n = std::min(kBatch, count - sent);
        for (std::size_t i = 0; i < n; ++i) {
            iov[i] = {bufs[i].data(), make(sent + i, std::span<std::uint8_t>(bufs[i]))};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            msgs[i].msg_hdr.msg_namelen = to.size();
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
        if (got > 0) {
            sent += static_cast<std::size_t>(got);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 10);
        } else {
            break;
        }
    }
    return sent;
}

}  // namespace kiv::test
