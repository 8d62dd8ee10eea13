#pragma once
// A loopback UDP forwarder between two peers that the test controls: seeded drop, duplicate
// and reorder, and a blackout of the next N datagrams. Handshake datagrams always pass, so
// sessions can form whatever the faults.
//
// Topology: side A sends to front(); the relay forwards from its back socket to `b`; what b sends
// back (to the back socket) goes to the address A last sent from. One thread; poll() with a short
// time-out so stop() is prompt; nothing is left running after destruction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "transport/address.hpp"
#include "transport/packet.hpp"
#include "transport/support/loopback.hpp"

namespace kiv::transport::testing {

class LossyRelay {
public:
    struct Faults {
        double drop = 0;       // probability a datagram is lost
        double duplicate = 0;  // probability it is sent twice
        double reorder = 0;    // probability it is held back and sent after the next one
    };

    // Binds two sockets on the loopback address of b's family, port 0.
    LossyRelay(const SocketAddr& b, std::uint64_t seed) : b_(b), rng_(seed) {
        front_ = open_socket();
        back_ = open_socket();
        thread_ = std::thread([this] { run(); });
    }
    ~LossyRelay() { stop(); }
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    // Where side A sends.
    SocketAddr front() const { return local_addr_of(front_); }

    void set_faults(Faults f) {
        std::lock_guard lk(mu_);
        faults_ = f;
    }
    // Drops the next n non-handshake datagrams, whichever direction.
    void blackout(std::uint64_t n) {
        std::lock_guard lk(mu_);
        blackout_ = n;
    }
    std::uint64_t forwarded() const { return forwarded_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }
    std::uint64_t blackout_left() const {
        std::lock_guard lk(mu_);
        return blackout_;
    }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_.store(true);
        thread_.join();
        ::close(front_);
        ::close(back_);
    }

private:
    int open_socket() {
        const int fd = ::socket(b_.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("relay socket");
        auto local = *SocketAddr::parse(b_.is_v6() ? "[::1]:0" : "127.0.0.1:0");
        if (::bind(fd, local.data(), local.size()) != 0) throw std::runtime_error("relay bind");
        return fd;
    }
    struct Held {
        std::vector<std::uint8_t> bytes;
        int fd;
        SocketAddr to;
    };

    void send(const std::vector<std::uint8_t>& d, int fd, const SocketAddr& to) {
        ::sendto(fd, d.data(), d.size(), 0, to.data(), to.size());
        forwarded_.fetch_add(1);
    }

    void forward(std::vector<std::uint8_t> d, int fd, const SocketAddr& to) {
        const bool handshake = d.size() > hdr::FLAGS && (d[hdr::FLAGS] & FLAG_HANDSHAKE) != 0;
        Faults f;
        bool black = false;
        {
            std::lock_guard lk(mu_);
            f = faults_;
            if (!handshake && blackout_ > 0) {
                --blackout_;
                black = true;
            }
        }
        if (handshake) {
            send(d, fd, to);
            return;
        }
        std::uniform_real_distribution<double> u(0, 1);
        if (black || u(rng_) < f.drop) {
            dropped_.fetch_add(1);
            return;
        }
        const bool dup = u(rng_) < f.duplicate;
        if (!held_ && u(rng_) < f.reorder) {
            held_ = Held{std::move(d), fd, to};
            return;
        }
        send(d, fd, to);
        if (dup) send(d, fd, to);
        if (held_) {
            send(held_->bytes, held_->fd, held_->to);
            held_.reset();
        }
    }

    void run() {
        std::vector<std::uint8_t> buf(MAX_PACKET_SIZE + 64);
        while (!stopping_.load()) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) {
                // Quiet: let a held datagram go rather than keep it for ever.
                if (held_) {
                    send(held_->bytes, held_->fd, held_->to);
                    held_.reset();
                }
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_storage ss{};
                socklen_t len = sizeof ss;
                const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&ss), &len);
                if (n < 0) continue;
                std::vector<std::uint8_t> d(buf.begin(), buf.begin() + n);
                if (i == 0) {
                    a_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
                    forward(std::move(d), back_, b_);
                } else if (a_) {
                    forward(std::move(d), front_, *a_);
                }
            }
        }
    }

    SocketAddr b_;
    std::optional<SocketAddr> a_;
    int front_ = -1, back_ = -1;
    mutable std::mutex mu_;
    Faults faults_;
    std::uint64_t blackout_ = 0;
    std::mt19937_64 rng_;
    std::optional<Held> held_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> forwarded_{0}, dropped_{0};
    std::thread thread_;
};

}  // namespace kiv::transport::testing
