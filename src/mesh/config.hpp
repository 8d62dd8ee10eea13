#pragma once
// The settings of a mesh node, and the saturating duration arithmetic every timer and deadline
// built from them goes through: a setting near the largest duration must clamp, never wrap (a
// wrapped deadline lies in the past, fires at once and turns a wait into a busy loop).
#include <chrono>
#include <cstdint>
#include <memory>

#include "identity/subnet.hpp"
#include "transport/address.hpp"
#include "util/secret.hpp"

namespace kiv::mesh {

// Who may see a channel; the values are defined with the channel configurations.
enum class Visibility : std::uint8_t;

using Duration = std::chrono::nanoseconds;
using Psk = Secret<32>;

// What a node's inbound shard queues hold at most in all, as memory: received stream data waiting
// for polls, and the records that keep it. Each queue holds at most its share of it.
inline constexpr std::uint64_t DEFAULT_INBOUND_CAP_BYTES = std::uint64_t{64} << 20;

// d * k, clamped at the largest duration (a negative d counts as zero).
Duration saturating_mul(Duration d, std::uint64_t k) noexcept;
// a + b, clamped at the largest duration (negative inputs count as zero).
Duration saturating_add(Duration a, Duration b) noexcept;
// Milliseconds as a duration, clamped at the largest duration.
Duration from_millis(std::uint64_t ms) noexcept;
// d * k in nanoseconds as a u64, clamped at 2^64 - 1.
std::uint64_t saturating_nanos(Duration d, std::uint64_t k = 1) noexcept;
// now + d on the monotonic clock, clamped at the clock's largest instant.
std::chrono::steady_clock::time_point deadline_after(Duration d) noexcept;
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, Duration d) noexcept;

// Handed by value to MeshNode::create and kept unchanged in the node; nothing here is validated
// (the C front end refuses zero intervals itself, Python passes them through).
struct MeshNodeConfig {
    Duration heartbeat_interval = std::chrono::seconds(5);
    Duration session_timeout = std::chrono::seconds(30);
    Duration handshake_timeout = std::chrono::seconds(5);
    Duration stream_idle_timeout = std::chrono::seconds(300);
    Duration membership_ack_timeout = std::chrono::seconds(5);
    Duration capability_gc_interval = std::chrono::seconds(60);
    Duration announce_min_interval = std::chrono::seconds(10);
    Duration token_sweep_interval = std::chrono::seconds(30);
    Duration subscribe_failure_window = std::chrono::seconds(60);
    Duration subscribe_block_duration = std::chrono::seconds(30);
    transport::SocketAddr bind_addr;
    Psk psk;
    std::uint64_t packet_pool_size = 64;
    std::uint64_t handshake_retries = 3;
    std::uint64_t recv_buffer_size = 262144;
    std::uint64_t send_buffer_size = 262144;
    std::uint64_t router_queue_capacity = 1024;
    std::uint64_t router_quantum = 16;
    std::uint64_t max_streams_per_session = 4096;
    std::uint64_t max_channels_per_peer = 1024;
    std::uint64_t inbound_cap_bytes = DEFAULT_INBOUND_CAP_BYTES;
    std::shared_ptr<const identity::SubnetPolicy> subnet_policy;
    identity::SubnetId subnet;
    std::uint16_t num_shards = 4;
    std::uint16_t subscribe_failure_threshold = 16;
    bool default_reliable = false;
    bool require_signed_capabilities = true;
    Visibility default_visibility = static_cast<Visibility>(3);  // Global

    MeshNodeConfig() = default;
    // The front ends' values with the host's address and pre-shared key.
    MeshNodeConfig(const transport::SocketAddr& bind, const Psk& key) : bind_addr(bind), psk(key) {}
};

}  // namespace kiv::mesh
