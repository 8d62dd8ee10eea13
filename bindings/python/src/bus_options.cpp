#include "bus_options.hpp"

#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "transport/adapter_config.hpp"
#include "transport/address.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"

namespace kiv::py {
namespace {

std::unexpected<OptionsError> value_error(std::string m) {
    return std::unexpected(OptionsError{OptionsError::Kind::Value, std::move(m)});
}

// The point-to-point options as checked values. Secrets wipe themselves when dropped.
struct TransportOptions {
    transport::SocketAddr bind;
    transport::SocketAddr peer;
    Secret<32> psk;
    bool responder = false;
    std::array<std::uint8_t, 32> peer_public_key{};
    Secret<32> secret_key;
    std::array<std::uint8_t, 32> public_key{};
    enum class Reliability : std::uint8_t { None, Light, Full } reliability = Reliability::None;
    Duration heartbeat_interval = std::chrono::seconds(5);
    Duration session_timeout = std::chrono::seconds(30);
    bool batched_io = false;
    std::uint64_t packet_pool_size = 64;
};

// Decodes exactly 32 bytes of hex; the error is the text to raise.
std::expected<void, std::string> decode_key(std::string_view text, std::string_view name, std::uint8_t* out) {
    if (const std::string fault = hex_fault(text); !fault.empty()) {
        return std::unexpected(fmt::format("Invalid {} hex: {}", name, fault));
    }
    if (text.size() != 64 || !hex::decode_into(text, std::span<std::uint8_t>(out, 32))) {
        return std::unexpected(fmt::format("{} must be exactly 32 bytes", name));
    }
    return {};
}

std::expected<TransportOptions, OptionsError> check_transport(const BusOptions& o) {
    TransportOptions t;
    auto bind = transport::SocketAddr::parse(*o.kiv_bind_addr);
    if (!bind) return value_error("Invalid kiv_bind_addr: invalid socket address syntax");
    t.bind = *bind;

    if (!o.kiv_peer_addr) return value_error("kiv_peer_addr is required");
    auto peer = transport::SocketAddr::parse(*o.kiv_peer_addr);
    if (!peer) return value_error("Invalid kiv_peer_addr: invalid socket address syntax");
    t.peer = *peer;

    if (!o.kiv_psk) return value_error("kiv_psk is required");
    if (auto r = decode_key(*o.kiv_psk, "kiv_psk", t.psk.data()); !r) return value_error(r.error());

    if (!o.kiv_role) return value_error("kiv_role is required");
    if (*o.kiv_role == "responder") {
        t.responder = true;
    } else if (*o.kiv_role != "initiator") {
        return value_error(fmt::format("Invalid kiv_role: {}. Use 'initiator' or 'responder'", *o.kiv_role));
    }

    if (!t.responder) {
        if (!o.kiv_peer_public_key) return value_error("kiv_peer_public_key is required for initiator");
        if (auto r = decode_key(*o.kiv_peer_public_key, "kiv_peer_public_key", t.peer_public_key.data()); !r) {
            return value_error(r.error());
        }
    } else {
        if (!o.kiv_secret_key) return value_error("kiv_secret_key is required for responder");
        if (!o.kiv_public_key) return value_error("kiv_public_key is required for responder");
        if (auto r = decode_key(*o.kiv_secret_key, "kiv_secret_key", t.secret_key.data()); !r) {
            return value_error(r.error());
        }
        if (auto r = decode_key(*o.kiv_public_key, "kiv_public_key", t.public_key.data()); !r) {
            return value_error(r.error());
        }
    }

    if (o.kiv_reliability == "light") {
        t.reliability = TransportOptions::Reliability::Light;
    } else if (o.kiv_reliability == "full") {
        t.reliability = TransportOptions::Reliability::Full;
    }
    if (o.kiv_heartbeat_interval_ms) t.heartbeat_interval = millis(*o.kiv_heartbeat_interval_ms);
    if (o.kiv_session_timeout_ms) t.session_timeout = millis(*o.kiv_session_timeout_ms);
    t.batched_io = o.kiv_batched_io.value_or(false);
    t.packet_pool_size = o.kiv_packet_pool_size.value_or(64);
    return t;
}

// The transport's own rules (pool size, heartbeat, time-out) are checked when the bus builds it.
std::shared_ptr<const transport::KivAdapterConfig> to_adapter_config(const TransportOptions& t) {
    auto c = std::make_shared<transport::KivAdapterConfig>();
    c->bind_addr = t.bind;
    c->peer_addr = t.peer;
    c->psk = t.psk;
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
    c->reliability = t.reliability == TransportOptions::Reliability::Full    ? transport::KivReliability::Full
                     : t.reliability == TransportOptions::Reliability::Light ? transport::KivReliability::Light
                                                                             : transport::KivReliability::None;
    c->heartbeat_interval = t.heartbeat_interval;
    c->session_timeout = t.session_timeout;
    c->handshake_timeout = std::chrono::seconds(5);
    c->handshake_retries = 3;
    c->num_shards = 1;
    c->batched_io = t.batched_io;
    c->packet_pool_size = static_cast<std::size_t>(t.packet_pool_size);
    return c;
}

}  // namespace

Duration millis(std::uint64_t ms) noexcept {
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000);
    if (ms > kMaxMs) return Duration::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::string hex_fault(std::string_view text) {
    if (text.size() % 2 != 0) return "odd number of digits";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (ok) continue;
        // Show the whole character, which may take several bytes.
        std::size_t len = 1;
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0xF0) {
            len = 4;
        } else if (u >= 0xE0) {
            len = 3;
        } else if (u >= 0xC0) {
            len = 2;
        }
        std::size_t chars = 0;  // the position in characters, as Python counts
        for (std::size_t j = 0; j < i; ++j) chars += (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80;
        return fmt::format("invalid character '{}' at position {}", text.substr(i, len), chars);
    }
    return {};
}

std::expected<EventBusConfig, OptionsError> build_config(const BusOptions& o) {
    EventBusConfigBuilder builder;

    if (o.backpressure_mode) {
        const std::string_view m = *o.backpressure_mode;
        if (m == "drop_newest") {
            builder.backpressure_mode(BackpressureMode::drop_newest());
        } else if (m == "drop_oldest") {
            builder.backpressure_mode(BackpressureMode::drop_oldest());
        } else if (m == "fail_producer") {
            builder.backpressure_mode(BackpressureMode::fail_producer());
        } else {
            return value_error(fmt::format("Invalid backpressure mode: {}", m));
        }
    }

    // The first adapter named wins; the options of the others are not looked at.
    AdapterConfig adapter = AdapterConfig::noop();
    if (o.redis_url) {
        RedisAdapterConfig rc;  // its defaults fill what the options leave out
        rc.url = std::string(*o.redis_url);
        if (o.redis_prefix) rc.prefix = std::string(*o.redis_prefix);
        if (o.redis_pipeline_size) rc.pipeline_size = static_cast<std::size_t>(*o.redis_pipeline_size);
        if (o.redis_pool_size) rc.pool_size = static_cast<std::size_t>(*o.redis_pool_size);
        if (o.redis_connect_timeout_ms) rc.connect_timeout = millis(*o.redis_connect_timeout_ms);
        if (o.redis_command_timeout_ms) rc.command_timeout = millis(*o.redis_command_timeout_ms);
        rc.max_stream_len = o.redis_max_stream_len;
        adapter = AdapterConfig::redis(std::move(rc));
    } else if (o.jetstream_url) {
        return std::unexpected(OptionsError{OptionsError::Kind::Runtime,
                                            "JetStream support is not enabled in this build"});
    } else if (o.kiv_bind_addr) {
        auto checked = check_transport(o);
        if (!checked) return std::unexpected(std::move(checked.error()));
        adapter = AdapterConfig::kiv(to_adapter_config(*checked));
    }

    if (o.num_shards) builder.num_shards(*o.num_shards);
    if (o.ring_buffer_capacity) builder.ring_buffer_capacity(static_cast<std::size_t>(*o.ring_buffer_capacity));
    std::optional<RedisAdapterConfig> redis;
    if (const RedisAdapterConfig* rc = adapter.redis_config()) redis = *rc;
    builder.adapter(std::move(adapter));
    auto config = builder.build();
    if (!config) {
        // The core's text nests the Redis rule's own display; Python names the rule once.
        if (redis && config.error().message().starts_with("redis adapter: ")) {
            if (auto r = redis->validate(); !r) {
                return value_error("invalid configuration: redis adapter: " + r.error().message());
            }
        }
        return value_error(config.error().display());
    }
    return std::move(*config);
}

}  // namespace kiv::py
