// Mesh node settings and the saturating arithmetic of durations built from them.
#include <gtest/gtest.h>

#include <limits>

#include "mesh/config.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;

TEST(MeshNodeConfig, FrontEndValues) {
    // Only the address and the key are given, so the values below are the defaults. Port 0 comes
    // back unchanged in bind_addr, since building the settings binds nothing.
    const MeshNodeConfig c(*transport::SocketAddr::parse("127.0.0.1:0"), Psk());
    EXPECT_EQ(c.heartbeat_interval, 5s);
    EXPECT_EQ(c.session_timeout, 30s);
    EXPECT_EQ(c.handshake_timeout, 5s);
    EXPECT_EQ(c.stream_idle_timeout, 300s);
    EXPECT_EQ(c.membership_ack_timeout, 5s);
    EXPECT_EQ(c.capability_gc_interval, 60s);
    EXPECT_EQ(c.announce_min_interval, 10s);
    EXPECT_EQ(c.token_sweep_interval, 30s);
    EXPECT_EQ(c.subscribe_failure_window, 60s);
    EXPECT_EQ(c.subscribe_block_duration, 30s);
    EXPECT_EQ(c.packet_pool_size, 64u);
    EXPECT_EQ(c.handshake_retries, 3u);
    EXPECT_EQ(c.recv_buffer_size, 262144u);
    EXPECT_EQ(c.send_buffer_size, 262144u);
    EXPECT_EQ(c.router_queue_capacity, 1024u);
    EXPECT_EQ(c.router_quantum, 16u);
    EXPECT_EQ(c.max_streams_per_session, 4096u);
    EXPECT_EQ(c.max_channels_per_peer, 1024u);
    EXPECT_FALSE(c.subnet_policy);
    EXPECT_TRUE(c.subnet.is_none());
    EXPECT_EQ(c.num_shards, 4);
    EXPECT_EQ(c.subscribe_failure_threshold, 16);
    EXPECT_FALSE(c.default_reliable);
    EXPECT_TRUE(c.require_signed_capabilities);
    // 3 is the number of Visibility::Global, the same default that a ChannelConfig has.
    EXPECT_EQ(static_cast<std::uint8_t>(c.default_visibility), 3);
    EXPECT_EQ(c.bind_addr.to_string(), "127.0.0.1:0");
}

TEST(MeshNodeConfig, DurationsSaturate) {
    constexpr auto kMax = Duration::max();
    constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        Duration d;
        std::uint64_t k;
        std::uint64_t nanos;  // saturating_nanos(d, k)
        Duration product;     // saturating_mul(d, k)
    };
    // The limits differ: nanos saturate at the unsigned 64-bit maximum, products at
    // Duration::max(). Half of kMax doubled is kMax - 1, as the maximum is odd, so it fits both
    // and must come out exact. A negative duration counts as zero, where a plain cast to unsigned
    // would turn -5s into a huge value.
    const Case cases[] = {
        {30s, 3, 90'000'000'000u, 90s},
        {kMax, 3, kU64Max, kMax},
        {kMax / 2, 2, static_cast<std::uint64_t>(kMax.count() / 2) * 2, (kMax / 2) * 2},
        {-5s, 3, 0, 0s},
        {0s, 30, 0, 0s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_nanos(c.d, c.k), c.nanos) << c.d.count();
        EXPECT_EQ(saturating_mul(c.d, c.k), c.product) << c.d.count();
    }
    EXPECT_EQ(from_millis(1500), 1500ms);
    // The largest millisecond count cannot be held as a Duration, so it is clamped instead of
    // wrapping to a negative one.
    EXPECT_EQ(from_millis(kU64Max), kMax);
    EXPECT_EQ(saturating_add(kMax, 1s), kMax);
    // A deadline from an extreme setting lies at the clock's end, never in the past.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(deadline_after(now, kMax), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(deadline_after(now, 1s), now + 1s);
    // A negative delay is treated as none: the deadline is now, not a second ago.
    EXPECT_EQ(deadline_after(now, -1s), now);
}

}  // namespace
}  // namespace kiv::mesh
