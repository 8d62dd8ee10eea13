#pragma once
// An attacker's send loop (datagrams blasted from UDP sockets at a steady pace, in sendmmsg
// batches), and a log of what reaches a socket meanwhile. Header-only, so benchmarks use it too.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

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


// A thread that sends `datagrams` over and over at `per_second`, 10 ms worth at a time from each
// socket of `fds` in turn (the caller keeps them open), until stopped.
class FloodThread {
public:
    FloodThread(std::vector<int> fds, const transport::SocketAddr& target,
                std::vector<std::vector<std::uint8_t>> datagrams, std::size_t per_second)
        : fds_(std::move(fds)), datagrams_(std::move(datagrams)) {
        thread_ = std::thread([this, target, per_second] {
            const std::size_t n = std::max<std::size_t>(per_second / 100, 1);
            for (std::size_t round = 0; !stop_.load(); ++round) {
                sent_ += flood(fds_[round % fds_.size()], target, n, std::chrono::milliseconds(10),
                               [&](std::size_t i, std::span<std::uint8_t> buf) {
                                   const auto& d = datagrams_[(round * n + i) % datagrams_.size()];
                                   std::copy(d.begin(), d.end(), buf.begin());
                                   return d.size();
                               });
            }
        });
    }
    ~FloodThread() { stop(); }
    FloodThread(const FloodThread&) = delete;
    FloodThread& operator=(const FloodThread&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t sent() const { return sent_.load(); }

private:
    std::vector<int> fds_;
    std::vector<std::vector<std::uint8_t>> datagrams_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// A thread that reads every datagram off `fd` (whose owner reads nothing itself) until stopped,
// 64 at a time, and keeps the arrival time of each one that `keep` accepts.
class ArrivalLog {
public:
    using Clock = std::chrono::steady_clock;

    ArrivalLog(int fd, std::function<bool(std::span<const std::uint8_t>)> keep) : keep_(std::move(keep)) {
        thread_ = std::thread([this, fd] {
            constexpr unsigned kBatch = 64;
            std::vector<std::array<std::uint8_t, 512>> bufs(kBatch);
            std::array<iovec, kBatch> iov;
            std::array<mmsghdr, kBatch> msgs{};
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {bufs[i].data(), bufs[i].size()};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            while (!stop_.load()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) continue;
                const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
                const auto now = Clock::now();
                std::lock_guard lock(mu_);
                for (int i = 0; i < n; ++i) {
                    if (keep_(std::span<const std::uint8_t>(bufs[i].data(), msgs[i].msg_len))) times_.push_back(now);
                }
            }
        });
    }
    ~ArrivalLog() { stop(); }
    ArrivalLog(const ArrivalLog&) = delete;
    ArrivalLog& operator=(const ArrivalLog&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return times_.size();
    }
    // The arrival times kept so far, in order.
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mu_);
        return times_;
    }
    // The longest time between two kept arrivals (zero for fewer than two).
    Clock::duration longest_gap() const {
        std::lock_guard lock(mu_);
        Clock::duration gap{};
        for (std::size_t i = 1; i < times_.size(); ++i) gap = std::max(gap, times_[i] - times_[i - 1]);
        return gap;
    }

private:
    std::function<bool(std::span<const std::uint8_t>)> keep_;
    mutable std::mutex mu_;
    std::vector<Clock::time_point> times_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kiv::test
