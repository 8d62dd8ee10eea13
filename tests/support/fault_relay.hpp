#pragma once
// A loopback UDP relay between two endpoints that the test controls: the only way two nodes of a
// fault test talk to each other. Each side talks to its own relay port (a stand-in for the other
// side), so each link direction has its port, and each direction can drop (the next n datagrams,
// or at a seeded rate), duplicate, reorder (swap neighbours), delay, or be cut and healed.
// A thread of its own moves the datagrams; it stops when the relay is destroyed.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace kiv::test {

class FaultRelay {
public:
    enum Dir { AtoB = 0, BtoA = 1 };

    struct Faults {
        std::uint32_t drop_next = 0;         // drop this many datagrams, then pass again
        double drop_rate = 0;                // 0..1, seeded
        double duplicate_rate = 0;           // 0..1, seeded: the datagram goes out twice
        bool reorder = false;                // hold each datagram until the next one, then send both swapped
        bool cut = false;                    // drop everything (a blackout until healed)
        std::chrono::milliseconds delay{0};  // hold every datagram this long
    };

    struct Counters {
        std::uint64_t received = 0;
        std::uint64_t forwarded = 0;  // sends made (a duplicate counts twice)
        std::uint64_t dropped = 0;
    };

    // Binds two loopback ports; `a` and `b` are the real endpoints ("127.0.0.1:port").
    FaultRelay(const std::string& a, const std::string& b, std::uint32_t seed = 1);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    // Where A must send to reach B, and where B must send to reach A ("127.0.0.1:port").
    std::string port_for_a() const;
    std::string port_for_b() const;

    void set(Dir d, const Faults& f);
    void drop_next(Dir d, std::uint32_t n);
    void cut(Dir d);
    void cut_both() { cut(AtoB), cut(BtoA); }
    void heal(Dir d);
    void heal_both() { heal(AtoB), heal(BtoA); }
    Counters counters(Dir d) const;

private:
    void run();
    void pump(int from_fd, int to_fd, const sockaddr_in& to, Dir d);
    // Sends the delayed datagrams whose time has come; mu_ held.
    void release_due_locked();

    int fd_[2] = {-1, -1};  // fd_[AtoB] faces A (A sends here), fd_[BtoA] faces B
    sockaddr_in a_{}, b_{};
    sockaddr_in front_[2]{};
    mutable std::mutex mu_;
    Faults faults_[2];
    Counters counters_[2];
    std::mt19937 rng_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    struct Pending;
    Pending* pending_;
};

}  // namespace kiv::test
