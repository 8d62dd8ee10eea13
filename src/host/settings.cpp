/*
 * Translates the host's choices into a bus configuration: builder_for() forwards the options that
 * are present and passes the chosen adapter's settings to a converter of its own. Counts and times
 * go through clamping helpers, so an oversized number becomes the largest one the target can hold
 * instead of wrapping. No function here reports such a value to its caller.
 */
#include "host/settings.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "transport/adapter_config.hpp"

namespace kiv::host {
namespace {

// With a 32-bit size_t, 4294967301 becomes 4294967295 instead of wrapping to 5; with a 64-bit one
// the value passes unchanged.
std::size_t to_size(std::uint64_t n) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

std::shared_ptr<const transport::KivAdapterConfig> transport_config(const TransportSettings& t) {
    auto c = std::make_shared<transport::KivAdapterConfig>();
    c->bind_addr = t.bind_addr;
    c->peer_addr = t.peer_addr;
    c->psk = t.psk;
    // The role decides which keys are copied: a responder takes its own pair and ignores
    // peer_public_key, an initiator takes the peer's key and ignores the pair.
    if (t.responder) {
        c->role = transport::KivRole::Responder;
        transport::StaticKeypair kp;
        kp.secret_key = t.secret_key;
        kp.public_key = t.public_key;
        c->static_keypair = std::move(kp);
    } else {
        c->role = transport::KivRole::Initiator;
        c->peer_static_pubkey = t.peer_public_key;
    }
    using R = TransportSettings::Reliability;
    c->reliability = t.reliability == R::Full    ? transport::KivReliability::Full
                     : t.reliability == R::Light ? transport::KivReliability::Light
                                                 : transport::KivReliability::None;
    c->packet_pool_size = to_size(t.packet_pool_size);
    c->heartbeat_interval = millis(t.heartbeat_interval_ms);
    c->session_timeout = millis(t.session_timeout_ms);
    c->handshake_timeout = std::chrono::seconds(5);
    c->handshake_retries = 3;
    c->num_shards = 1;
    c->batched_io = t.batched_io;
    return c;
}

}  // namespace

Duration millis(std::uint64_t ms) noexcept {
    // The divisor turns a nanosecond count into milliseconds. For a 64-bit count the limit is
    // 9223372036854 ms, about 292 years, and one more gives Duration::max(). The test must precede
    // the conversion, which would otherwise overflow.
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000);
    if (ms > kMaxMs) return Duration::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

RedisAdapterConfig redis_config(const RedisSettings& r) {
    RedisAdapterConfig c;
    c.url = r.url;
    if (r.prefix) c.prefix = *r.prefix;
    if (r.pipeline_size) c.pipeline_size = to_size(*r.pipeline_size);
    if (r.pool_size) c.pool_size = to_size(*r.pool_size);
    if (r.connect_timeout_ms) c.connect_timeout = millis(*r.connect_timeout_ms);
    if (r.command_timeout_ms) c.command_timeout = millis(*r.command_timeout_ms);
    // Handed over as an optional, without a test, so an absent limit is stored as absent.
    c.max_stream_len = r.max_stream_len;
    return c;
}

EventBusConfigBuilder builder_for(const BusSettings& s) {
    EventBusConfigBuilder b;
    if (s.num_shards) b.num_shards(*s.num_shards);
    if (s.ring_buffer_capacity) b.ring_buffer_capacity(to_size(*s.ring_buffer_capacity));
    if (s.backpressure) b.backpressure_mode(*s.backpressure);
    // With neither adapter present nothing is set, and the builder keeps its own default.
    if (s.kiv) {
        b.adapter(AdapterConfig::kiv(transport_config(*s.kiv)));
    } else if (s.redis) {
        b.adapter(AdapterConfig::redis(redis_config(*s.redis)));
    }
    return b;
}

}  // namespace kiv::host
