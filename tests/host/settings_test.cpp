// The translation of a front end's settings into a bus configuration.
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "host/settings.hpp"
#include "transport/adapter_config.hpp"

namespace kiv::host {
namespace {

// On failure this records the error and hands back a default configuration, so the caller's own
// checks still run instead of dereferencing an empty result.
EventBusConfig built(const BusSettings& s) {
    auto config = builder_for(s).build();
    EXPECT_TRUE(config) << config.error().display();
    return config ? std::move(*config) : EventBusConfig{};
}

// Fills the key material of both roles whatever `responder` says, so the role test can show that
// the translation drops the half that does not apply. Each field has its own fill byte, which
// makes a mixed-up key show as a wrong first byte.
TransportSettings transport_settings(bool responder) {
    TransportSettings t;
    t.bind_addr = *transport::SocketAddr::parse("127.0.0.1:0");
    t.peer_addr = *transport::SocketAddr::parse("[::1]:7000");
    std::memset(t.psk.data(), 0x11, 32);
    t.responder = responder;
    t.peer_public_key.fill(0x22);
    std::memset(t.secret_key.data(), 0x33, 32);
    t.public_key.fill(0x44);
    return t;
}

TEST(HostSettings, OnlyWhatIsSetLeavesTheDefaults) {
    // The expectation comes from the builder itself rather than from literals, so a changed
    // default does not break this test; only a setting that leaks through unset does.
    const EventBusConfig defaults = *EventBusConfigBuilder{}.build();
    const EventBusConfig none = built({});
    EXPECT_EQ(none.num_shards, defaults.num_shards);
    EXPECT_EQ(none.ring_buffer_capacity, defaults.ring_buffer_capacity);
    EXPECT_EQ(none.backpressure_mode, defaults.backpressure_mode);
    EXPECT_EQ(none.adapter.kind(), AdapterConfig::Kind::Noop);

    BusSettings s;
    s.num_shards = 3;
    s.ring_buffer_capacity = 1024;
    s.backpressure = BackpressureMode::sample(7);
    const EventBusConfig set = built(s);
    EXPECT_EQ(set.num_shards, 3);
    EXPECT_EQ(set.ring_buffer_capacity, 1024u);
    EXPECT_EQ(set.backpressure_mode, BackpressureMode::sample(7));
    EXPECT_EQ(set.batch, defaults.batch);
}

TEST(HostSettings, RedisDefaultsFillWhatIsLeftOut) {
    RedisSettings only_url{.url = "redis://127.0.0.1:1"};
    RedisAdapterConfig expected;
    expected.url = only_url.url;
    // Compares the whole struct, so a default altered in translation is caught without naming its
    // field.
    EXPECT_EQ(redis_config(only_url), expected);

    RedisSettings all{.url = "redis://127.0.0.1:1",
                      .prefix = "p",
                      .pipeline_size = 10,
                      .pool_size = 2,
                      .connect_timeout_ms = 250,
                      .command_timeout_ms = UINT64_MAX,  // saturates
                      .max_stream_len = 99};
    const RedisAdapterConfig c = redis_config(all);
    EXPECT_EQ(c.prefix, "p");
    EXPECT_EQ(c.pipeline_size, 10u);
    EXPECT_EQ(c.pool_size, 2u);
    EXPECT_EQ(c.connect_timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(c.command_timeout, Duration::max());
    EXPECT_EQ(c.max_stream_len, 99u);

    BusSettings s;
    s.redis = all;
    const EventBusConfig config = built(s);
    // Must be an ASSERT: the next line dereferences the pointer.
    ASSERT_NE(config.adapter.redis_config(), nullptr);
    EXPECT_EQ(*config.adapter.redis_config(), c);
}

TEST(HostSettings, TransportForBothRolesAndOverRedis) {
    for (const bool responder : {false, true}) {
        BusSettings s;
        s.redis = RedisSettings{.url = "redis://127.0.0.1:1"};  // the transport wins
        s.kiv = transport_settings(responder);
        s.kiv->reliability = TransportSettings::Reliability::Light;
        s.kiv->heartbeat_interval_ms = 20;
        s.kiv->session_timeout_ms = UINT64_MAX;
        s.kiv->packet_pool_size = 128;
        s.kiv->batched_io = true;
        const EventBusConfig config = built(s);
        const transport::KivAdapterConfig* k = config.adapter.kiv_config();
        // Both adapters were configured above, so a non-null transport configuration is what shows
        // which one was chosen.
        ASSERT_NE(k, nullptr) << responder;
        EXPECT_EQ(k->bind_addr, s.kiv->bind_addr);
        EXPECT_EQ(k->peer_addr, s.kiv->peer_addr);
        EXPECT_EQ(k->psk.data()[0], 0x11);
        EXPECT_EQ(k->role, responder ? transport::KivRole::Responder : transport::KivRole::Initiator);
        // A responder carries its own key pair and no peer key, an initiator the reverse. With
        // `responder` false, the 0x33 and 0x44 keys must vanish and 0x22 must remain. These are
        // ASSERTs because the branches below dereference the optionals.
        ASSERT_EQ(k->static_keypair.has_value(), responder);
        ASSERT_EQ(k->peer_static_pubkey.has_value(), !responder);
        if (responder) {
            EXPECT_EQ(k->static_keypair->secret_key.data()[0], 0x33);
            EXPECT_EQ(k->static_keypair->public_key[0], 0x44);
        } else {
            EXPECT_EQ((*k->peer_static_pubkey)[0], 0x22);
        }
        EXPECT_EQ(k->reliability, transport::KivReliability::Light);
        EXPECT_EQ(k->heartbeat_interval, std::chrono::milliseconds(20));
        EXPECT_EQ(k->session_timeout, std::chrono::nanoseconds::max());
        EXPECT_EQ(k->packet_pool_size, 128u);
        EXPECT_TRUE(k->batched_io);
        // None of these three was set above, so they pin the values that apply when a front end
        // says nothing.
        EXPECT_EQ(k->handshake_timeout, std::chrono::seconds(5));
        EXPECT_EQ(k->handshake_retries, 3u);
        EXPECT_EQ(k->num_shards, 1);
    }
}

TEST(HostSettings, MillisecondsSaturate) {
    // The last millisecond count that fits: with a 64-bit nanosecond count, 9223372036854775807 /
    // 1000000 = 9223372036854. One more would need 9223372036855000000 ns, which is past the
    // maximum, so `millis` must clamp there instead of wrapping to a negative duration.
    const std::uint64_t largest = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
    EXPECT_EQ(millis(0), Duration::zero());
    EXPECT_EQ(millis(largest), std::chrono::milliseconds(largest));
    EXPECT_EQ(millis(largest + 1), Duration::max());
    EXPECT_EQ(millis(UINT64_MAX), Duration::max());
}

}  // namespace
}  // namespace kiv::host
