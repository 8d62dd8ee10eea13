#pragma once
// Bounds how many handshake packets one source address may make the responder handle: at most
// 5 in each 1-second window. Not synchronised: the owner locks it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "transport/address.hpp"

namespace kiv::transport {

class HandshakeRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WINDOW{1};
    static constexpr std::size_t SWEEP_THRESHOLD = 4096;
    static constexpr std::uint32_t MAX_PER_WINDOW = 5;
    // Spoofed sources cost memory: once this many are tracked, new ones are refused.
    static constexpr std::size_t MAX_ENTRIES = 65536;

    explicit HandshakeRateLimiter(Clock::time_point now = Clock::now()) : last_sweep_(now) {}

    // Whether a handshake packet from `source` may be handled now.
    bool allow(const SocketAddr& source) { return allow_at(source, Clock::now()); }
    bool allow_at(const SocketAddr& source, Clock::time_point now);

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t count = 0;
        Clock::time_point window_start;
    };
    Clock::time_point last_sweep_;
    std::size_t size_after_sweep_ = 0;
    std::unordered_map<SocketAddr, Entry, SocketAddrHash> entries_;
};

}  // namespace kiv::transport
