#pragma once
// The loopback UDP relay every fault test runs its peers through. Side A talks to its own relay
// port (a stand-in for B), side B to another (a stand-in for A), so each link direction has its
// port and its faults: drop (the next n datagrams, or at a seeded rate), duplicate, reorder (a held
// datagram goes after the next one, or the next 1..n, or by itself once the link has been quiet for
// 50 ms, or as set), delay, and a full cut until healed. A blackout drops the next n datagrams
// whichever way they go.
// Handshake datagrams can be let through untouched, so sessions form whatever the faults.
// One thread of its own moves the datagrams; it stops when the relay is destroyed.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "transport/address.hpp"

namespace kiv::test {

class FaultRelay {
public:
    enum Dir { AtoB = 0, BtoA = 1 };

    struct Faults {
        double drop = 0;                     // 0..1: the datagram is lost
        double duplicate = 0;                // 0..1: it goes out twice
        double reorder = 0;                  // 0..1: it is held back and sent after the next one
        std::uint32_t reorder_behind = 1;    // ... or after the next k, k drawn from 1..this
        std::uint32_t drop_next = 0;         // lose this many, then pass again
        bool cut = false;                    // lose everything until healed
        std::chrono::milliseconds delay{0};  // hold every datagram this long
        // A datagram held for reordering goes by itself once this long has passed with no
        // successor waiting (tests of the order itself set it long: a stalled sender is no quiet link).
        std::chrono::milliseconds quiet_release{50};
    };

    struct Counters {
        std::uint64_t received = 0;
        std::uint64_t forwarded = 0;  // sends made (a duplicate counts twice)
        std::uint64_t dropped = 0;
    };

    // Between the endpoints `a` and `b`; both ports are loopback ports of b's family.
    FaultRelay(const transport::SocketAddr& a, const transport::SocketAddr& b, std::uint64_t seed = 1);
    // A side A not known in advance: its address is whatever last sent to port_for_a().
    FaultRelay(const transport::SocketAddr& b, std::uint64_t seed);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    // Where A sends to reach B, and where B sends to reach A.
    transport::SocketAddr port_for_a() const { return front_addr_[AtoB]; }
    transport::SocketAddr port_for_b() const { return front_addr_[BtoA]; }
    transport::SocketAddr front() const { return port_for_a(); }

    // Socket buffers of this many bytes each way (up to the system's limit), so that the relay's
    // own sockets do not lose datagrams unasked under a burst (each small datagram costs the kernel
    // far more than its length). By default they keep the system's default size.
    void widen_buffers(int bytes);
    void set(Dir d, const Faults& f);
    void set_faults(const Faults& f) { set(AtoB, f), set(BtoA, f); }
    void drop_next(Dir d, std::uint32_t n);
    void cut(Dir d);
    void cut_both() { cut(AtoB), cut(BtoA); }
    void heal(Dir d);
    void heal_both() { heal(AtoB), heal(BtoA); }
    // Handshake packets (flag 0x10) pass by every fault.
    void pass_handshakes(bool on);
    void blackout(std::uint64_t n);
    std::uint64_t blackout_left() const;

    Counters counters(Dir d) const;
    std::uint64_t forwarded() const { return counters(AtoB).forwarded + counters(BtoA).forwarded; }
    std::uint64_t dropped() const { return counters(AtoB).dropped + counters(BtoA).dropped; }

private:
    struct Pending;
    void start(const transport::SocketAddr& b);
    void run();
    void pump(Dir d);
    // Sends what is due and lets a held datagram go once nothing has passed it for its direction's
    // quiet_release and nothing waits to be read behind it; mu_ held.
    void release_due_locked();

    int fd_[2] = {-1, -1};  // fd_[AtoB] faces A (A sends here), fd_[BtoA] faces B
    transport::SocketAddr front_addr_[2];
    std::optional<transport::SocketAddr> a_;
    transport::SocketAddr b_;
    bool learn_a_ = false;
    mutable std::mutex mu_;
    Faults faults_[2];
    Counters counters_[2];
    bool pass_handshakes_ = false;
    std::uint64_t blackout_ = 0;
    std::mt19937_64 rng_;
    std::atomic<bool> stop_{false};
    Pending* pending_ = nullptr;
    std::thread thread_;
};

}  // namespace kiv::test
