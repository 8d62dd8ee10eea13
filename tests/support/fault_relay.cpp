/*
 * Stands between two UDP peers on loopback and loses, repeats, reorders or delays what they send
 * each other. One thread polls both sockets: pump() reads a datagram, settles its fate and queues
 * what survives, and release_due_locked() sends from the queue through the opposite socket. Test
 * threads change faults and read counters while traffic flows, so mu_ guards those and the queues.
 * The sockets are opened before the thread starts and closed after it is joined.
 */
#include "support/fault_relay.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/packet.hpp"
#include "transport/support/loopback.hpp"

namespace kiv::test {
namespace {

using transport::SocketAddr;
using Clock = std::chrono::steady_clock;

int bind_loopback(bool v6, SocketAddr& out) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("relay socket failed: ") + std::strerror(errno));
    const auto local = *SocketAddr::parse(transport::testing::loopback_any(v6));
    if (::bind(fd, local.data(), local.size()) != 0) {
        // close() may overwrite errno, so the bind error is kept first.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("relay bind failed on " + local.to_string() + ": " + std::strerror(err));
    }
    out = transport::testing::local_addr_of(fd);
    return fd;
}

}  // namespace

// Indexed by Dir and used by the relay thread under mu_. While held[d] has a value, behind[d] is
// at least 1.
struct FaultRelay::Pending {
    struct Item {
        std::vector<std::uint8_t> bytes;
        Dir dir;
        Clock::time_point due;
    };
    std::deque<Item> out[2];       // per direction, in due order
    std::optional<Item> held[2];   // reorder: waiting for its successors
    std::uint32_t behind[2] = {};  // successors it still waits for
    Clock::time_point quiet_since[2];  // it was held, or the last successor passed
};

FaultRelay::FaultRelay(const SocketAddr& a, const SocketAddr& b, std::uint64_t seed) : a_(a), rng_(seed) { start(b); }

FaultRelay::FaultRelay(const SocketAddr& b, std::uint64_t seed) : learn_a_(true), rng_(seed) { start(b); }

// A constructor that throws gets no destructor call, so a failure here must free pending_ and the
// first socket itself. The thread starts last because run() uses both at once.
void FaultRelay::start(const SocketAddr& b) {
    b_ = b;
    pending_ = new Pending;
    try {
        fd_[AtoB] = bind_loopback(b.is_v6(), front_addr_[AtoB]);
        fd_[BtoA] = bind_loopback(b.is_v6(), front_addr_[BtoA]);
    } catch (...) {
        if (fd_[AtoB] >= 0) ::close(fd_[AtoB]);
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

void FaultRelay::widen_buffers(int bytes) {
    for (const int fd : fd_) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
}

// Replaces the whole record: setting default faults also heals a cut and clears a drop_next count
// still running.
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
void FaultRelay::pass_handshakes(bool on) {
    std::lock_guard lk(mu_);
    pass_handshakes_ = on;
}
// Both directions draw on this one count.
void FaultRelay::blackout(std::uint64_t n) {
    std::lock_guard lk(mu_);
    blackout_ = n;
}
std::uint64_t FaultRelay::blackout_left() const {
    std::lock_guard lk(mu_);
    return blackout_;
}
FaultRelay::Counters FaultRelay::counters(Dir d) const {
    std::lock_guard lk(mu_);
    return counters_[d];
}

void FaultRelay::run() {
    pollfd fds[2] = {{fd_[AtoB], POLLIN, 0}, {fd_[BtoA], POLLIN, 0}};
    while (!stop_) {
        // The 5 ms limit lets the loop notice stop_ and send delayed datagrams when no traffic
        // arrives.
        fds[0].revents = fds[1].revents = 0;
        ::poll(fds, 2, 5);
        if (fds[0].revents & POLLIN) pump(AtoB);
        if (fds[1].revents & POLLIN) pump(BtoA);
        // Taken only after the pumps, which lock mu_ themselves; the mutex is not recursive.
        std::lock_guard lk(mu_);
        release_due_locked();
    }
}

void FaultRelay::pump(Dir d) {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n =
        ::recvfrom(fd_[d], buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return;
    buf.resize(static_cast<std::size_t>(n));

    std::lock_guard lk(mu_);
    // Learned before the faults apply, so even a datagram dropped below teaches A's address.
    if (d == AtoB && learn_a_) a_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (d == BtoA && !a_) return;  // nowhere to send it yet
    Faults& f = faults_[d];
    Counters& c = counters_[d];
    ++c.received;
    const Clock::time_point due = Clock::now() + f.delay;
    auto& out = pending_->out[d];
    const bool handshake = buf.size() >= transport::HEADER_SIZE &&
                           transport::get_u16(buf.data()) == transport::PACKET_MAGIC &&
                           (buf[transport::hdr::FLAGS] & transport::FLAG_HANDSHAKE) != 0;
    // Handshakes still wait out the delay, and do not count as successors of a held datagram.
    if (handshake && pass_handshakes_) {
        out.push_back({std::move(buf), d, due});
        release_due_locked();
        return;
    }
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    // A cut uses up neither count, and drop_next goes before the blackout: with drop_next 2 and
    // blackout 3, five datagrams from this side are lost if the other is silent.
    if (f.cut || f.drop_next > 0 || blackout_ > 0 || coin(rng_) < f.drop) {
        if (!f.cut && f.drop_next > 0) {
            --f.drop_next;
        } else if (!f.cut && blackout_ > 0) {
            --blackout_;
        }
        ++c.dropped;
        return;
    }
    auto& held = pending_->held[d];
    if (!held && coin(rng_) < f.reorder) {
        held = Pending::Item{std::move(buf), d, due};
        // The max keeps the range valid when reorder_behind is 0.
        pending_->behind[d] = std::uniform_int_distribution<std::uint32_t>(1, std::max(f.reorder_behind, 1u))(rng_);
        pending_->quiet_since[d] = Clock::now();
        return;
    }
    // The copy must come before the move empties buf.
    if (coin(rng_) < f.duplicate) out.push_back({buf, d, due});
    out.push_back({std::move(buf), d, due});
    // With behind 2, H held and then X and Y arriving go out as X, Y, H. A duplicated X counts
    // once, and a dropped one not at all.
    if (held) {
        pending_->quiet_since[d] = Clock::now();
        if (--pending_->behind[d] == 0) {  // the held one follows its last successor
            out.push_back(std::move(*held));
            held.reset();
        }
    }
    release_due_locked();
}

void FaultRelay::release_due_locked() {
    const auto now = Clock::now();
    for (int d = 0; d < 2; ++d) {
        auto& held = pending_->held[d];
        auto& out = pending_->out[d];
        if (held && now - pending_->quiet_since[d] >= faults_[d].quiet_release) {
            // No successor came; one already waiting in the socket (the relay's own thread was held
            // up) is read first.
            pollfd waiting{fd_[d], POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0) {
                out.push_back(std::move(*held));
                held.reset();
            }
        }
        // Only the front is tested, so a datagram queued after the delay was shortened still waits
        // for those ahead of it.
        while (!out.empty() && out.front().due <= now) {
            // a_ has a value here, since pump() queues nothing towards A before it is known.
            // Sending from the other socket makes the receiver see the port it replies to.
            const SocketAddr& to = d == AtoB ? b_ : *a_;
            ::sendto(fd_[1 - d], out.front().bytes.data(), out.front().bytes.size(), 0, to.data(), to.size());
            ++counters_[d].forwarded;
            out.pop_front();
        }
    }
}

}  // namespace kiv::test
