#pragma once
// Bounds how many handshake packets one source address may make the responder handle: at most
// 5 in each 1-second window. Not synchronised: the owner locks it.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "transport/address.hpp"
#include "util/window_limiter.hpp"

namespace kiv::transport {

class HandshakeRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WINDOW{1};
    static constexpr std::uint32_t MAX_PER_WINDOW = 5;
    // Spoofed sources cost memory: once this many are tracked, new ones are refused.
    static constexpr std::size_t MAX_ENTRIES = 65536;

    explicit HandshakeRateLimiter(Clock::time_point now = Clock::now())
        : limiter_(MAX_PER_WINDOW, WINDOW, MAX_ENTRIES, now) {}

    // Whether a handshake packet from `source` may be handled now.
    bool allow(const SocketAddr& source) { return allow_at(source, Clock::now()); }
    bool allow_at(const SocketAddr& source, Clock::time_point now) { return limiter_.allow_at(source, now); }

    std::size_t size() const noexcept { return limiter_.size(); }

private:
    WindowLimiter<SocketAddr, SocketAddrHash> limiter_;
};

}  // namespace kiv::transport
