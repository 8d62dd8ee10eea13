/*
 * Resolves the socket buffer sizes, checks a configuration rule by rule until one fails, and
 * renders durations as text, which the heartbeat message uses.
 */
#include "transport/adapter_config.hpp"

#include <fmt/format.h>

namespace kiv::transport {

// The two sizes count only as a pair: with just one set, both getters return
// DEFAULT_SOCKET_BUFFER.
std::size_t KivAdapterConfig::recv_buffer() const noexcept {
    return socket_recv_buffer && socket_send_buffer ? *socket_recv_buffer : DEFAULT_SOCKET_BUFFER;
}

std::size_t KivAdapterConfig::send_buffer() const noexcept {
    return socket_recv_buffer && socket_send_buffer ? *socket_send_buffer : DEFAULT_SOCKET_BUFFER;
}

std::optional<std::string> KivAdapterConfig::first_violation() const {
    if (role == KivRole::Responder && !static_keypair) return "responder requires static_keypair";
    if (role == KivRole::Initiator && !peer_static_pubkey) return "initiator requires peer_static_pubkey";
    if (num_shards == 0) return "num_shards must be > 0";
    if (packet_pool_size == 0) return "packet_pool_size must be > 0";
    if (packet_pool_size > MAX_PACKET_POOL_SIZE) {
        return fmt::format("packet_pool_size {} exceeds upper bound {}", packet_pool_size, MAX_PACKET_POOL_SIZE);
    }
    if (handshake_retries > MAX_HANDSHAKE_RETRIES) {
        return fmt::format("handshake_retries {} exceeds upper bound {}", handshake_retries, MAX_HANDSHAKE_RETRIES);
    }
    // Tested before the minimum, so zero and negative intervals get this message; format_duration
    // would show a negative one as 0ns.
    if (heartbeat_interval.count() <= 0) return "heartbeat_interval must be > 0";
    if (heartbeat_interval < MIN_HEARTBEAT_INTERVAL) {
        return fmt::format("heartbeat_interval {} is below the 10ms minimum", format_duration(heartbeat_interval));
    }
    if (session_timeout.count() <= 0) return "session_timeout must be > 0";
    // Equal values are refused too: the timeout must outlast one full interval.
    if (session_timeout <= heartbeat_interval) return "session_timeout must be > heartbeat_interval";
    return std::nullopt;
}

std::string format_duration(std::chrono::nanoseconds d) {
    const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    // The largest unit the value reaches, with the rest as a decimal fraction without trailing zeros.
    struct Unit {
        std::uint64_t size;
        const char* name;
        int digits;
    };
    // Ordered from largest to smallest, because the first unit that fits wins; digits is the
    // number of zeros in size and must match it.
    static constexpr Unit units[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
    for (const Unit& u : units) {
        // The ns row is exempt so that zero, smaller than every unit, still ends there as "0ns".
        if (ns < u.size && u.size != 1) continue;
        const std::uint64_t whole = ns / u.size, frac = ns % u.size;
        if (frac == 0) return fmt::format("{}{}", whole, u.name);
        // Padding keeps the leading zeros of the fraction: 1'050'000 ns gives whole 1 and frac
        // 50'000, padded to "050000" and trimmed to "05", hence "1.05ms" and not "1.5ms".
        std::string f = fmt::format("{:0{}}", frac, u.digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        return fmt::format("{}.{}{}", whole, f, u.name);
    }
    return "0ns";
}

}  // namespace kiv::transport
