#include "support/fault_relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kiv::test {
namespace {

sockaddr_in parse_v4(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("relay address without port: " + text);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
        throw std::invalid_argument("relay address not IPv4: " + text);
    }
    return a;
}

std::string to_text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

int bind_loopback(sockaddr_in& out) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("relay socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("relay bind failed");
    }
    return fd;
}

}  // namespace

struct FaultRelay::Pending {
    struct Item {
        std::vector<std::uint8_t> bytes;
        int fd;
        sockaddr_in to;
        Dir dir;
        std::chrono::steady_clock::time_point due;
    };
    std::deque<Item> delayed;          // in due order (one delay per direction, so FIFO per direction)
    std::optional<Item> held[2];       // reorder: the datagram waiting for its successor
};

FaultRelay::FaultRelay(const std::string& a, const std::string& b, std::uint32_t seed)
    : a_(parse_v4(a)), b_(parse_v4(b)), rng_(seed), pending_(new Pending) {
    fd_[AtoB] = bind_loopback(front_[AtoB]);
    try {
        fd_[BtoA] = bind_loopback(front_[BtoA]);
    } catch (...) {
        ::close(fd_[AtoB]);
        delete pending_;
        throw;
    }
    thread_ = std::thread([this] { run(); });
}

FaultRelay::~FaultRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_[0]);
    ::close(fd_[1]);
    delete pending_;
}

std::string FaultRelay::port_for_a() const { return to_text(front_[AtoB]); }
std::string FaultRelay::port_for_b() const { return to_text(front_[BtoA]); }

void FaultRelay::set(Dir d, const Faults& f) {
    std::lock_guard lk(mu_);
    faults_[d] = f;
}
void FaultRelay::drop_next(Dir d, std::uint32_t n) {
    std::lock_guard lk(mu_);
    faults_[d].drop_next = n;
}
void FaultRelay::cut(Dir d) {
    std::lock_guard lk(mu_);
    faults_[d].cut = true;
}
void FaultRelay::heal(Dir d) {
    std::lock_guard lk(mu_);
    faults_[d].cut = false;
}
FaultRelay::Counters FaultRelay::counters(Dir d) const {
    std::lock_guard lk(mu_);
    return counters_[d];
}

void FaultRelay::run() {
    // A's datagrams arrive on the port facing A and leave toward B from the port facing B, so B
    // sees the relay's B-side port as A's address (and the other way round).
    pollfd fds[2] = {{fd_[AtoB], POLLIN, 0}, {fd_[BtoA], POLLIN, 0}};
    while (!stop_) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, 5) > 0) {
            if (fds[0].revents & POLLIN) pump(fd_[AtoB], fd_[BtoA], b_, AtoB);
            if (fds[1].revents & POLLIN) pump(fd_[BtoA], fd_[AtoB], a_, BtoA);
        }
        std::lock_guard lk(mu_);
        release_due_locked();
    }
}

void FaultRelay::pump(int from_fd, int to_fd, const sockaddr_in& to, Dir d) {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n = ::recvfrom(from_fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return;
    buf.resize(static_cast<std::size_t>(n));

    std::lock_guard lk(mu_);
    Faults& f = faults_[d];
    Counters& c = counters_[d];
    ++c.received;
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    if (f.cut || f.drop_next > 0 || (f.drop_rate > 0 && coin(rng_) < f.drop_rate)) {
        if (f.drop_next > 0 && !f.cut) --f.drop_next;
        ++c.dropped;
        return;
    }
    const int copies = (f.duplicate_rate > 0 && coin(rng_) < f.duplicate_rate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        Pending::Item item{buf, to_fd, to, d, std::chrono::steady_clock::now() + f.delay};
        if (f.reorder) {
            auto& held = pending_->held[d];
            if (!held) {
                held = std::move(item);
                continue;
            }
            pending_->delayed.push_back(std::move(item));  // the later one goes first
            pending_->delayed.push_back(std::move(*held));
            held.reset();
            continue;
        }
        pending_->delayed.push_back(std::move(item));
    }
    release_due_locked();
}

void FaultRelay::release_due_locked() {
    const auto now = std::chrono::steady_clock::now();
    while (!pending_->delayed.empty() && pending_->delayed.front().due <= now) {
        auto& it = pending_->delayed.front();
        ::sendto(it.fd, it.bytes.data(), it.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it.to), sizeof it.to);
        ++counters_[it.dir].forwarded;
        pending_->delayed.pop_front();
    }
}

}  // namespace kiv::test
