#pragma once
// What the front ends (the C interface, the Python module) let a host choose about a bus, once
// each has read it from its own input, and the one translation of those choices into a bus
// configuration. Everything a host leaves out keeps the configuration's own default.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "event/config.hpp"
#include "transport/address.hpp"
#include "util/secret.hpp"

namespace kiv::host {

struct RedisSettings {
    std::string url;
    std::optional<std::string> prefix;
    std::optional<std::uint64_t> pipeline_size;
    std::optional<std::uint64_t> pool_size;
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<std::uint64_t> command_timeout_ms;
    std::optional<std::uint64_t> max_stream_len;
};

// The point-to-point transport as far as a front end checks it; the transport checks its own
// limits (pool size, heartbeat, time-out) when the bus builds it. Secrets wipe themselves.
struct TransportSettings {
    transport::SocketAddr bind_addr;
    transport::SocketAddr peer_addr;
    Secret<32> psk;
    bool responder = false;
    std::array<std::uint8_t, 32> peer_public_key{};  // initiator only
    Secret<32> secret_key;                           // responder only
    std::array<std::uint8_t, 32> public_key{};       // responder only
    enum class Reliability : std::uint8_t { None, Light, Full } reliability = Reliability::None;
    std::uint64_t packet_pool_size = 64;
    std::uint64_t heartbeat_interval_ms = 5000;
    std::uint64_t session_timeout_ms = 30000;
    bool batched_io = false;
};

struct BusSettings {
    std::optional<std::uint16_t> num_shards;
    std::optional<std::uint64_t> ring_buffer_capacity;
    std::optional<BackpressureMode> backpressure;
    std::optional<RedisSettings> redis;
    std::optional<TransportSettings> kiv;  // chosen over `redis` when both are there
};

// Only what the settings hold is set on the builder. The transport gets a handshake time-out of
// 5 s, 3 handshake attempts and one transport shard.
EventBusConfigBuilder builder_for(const BusSettings& s);

// The Redis adapter's configuration: its own defaults fill what the settings leave out.
RedisAdapterConfig redis_config(const RedisSettings& r);

// Milliseconds as a duration, saturating instead of overflowing.
Duration millis(std::uint64_t ms) noexcept;

}  // namespace kiv::host
