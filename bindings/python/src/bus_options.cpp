/*
 * Turns the constructor's optional arguments into a checked bus configuration. build_config()
 * picks the backpressure mode and at most one adapter, fills a settings struct, and lets the
 * host's builder do the final validation. When the kiv transport is chosen, check_transport()
 * parses the addresses, role and keys, with decode_key() and hex_fault() supplying exact messages
 * for bad hex. Failures travel back as OptionsError values whose kind tells the binding which
 * Python exception to raise; no Python API is used here.
 */
#include "bus_options.hpp"

#include <fmt/format.h>

#include "host/settings.hpp"
#include "transport/address.hpp"
#include "util/hex.hpp"

namespace kiv::py {
namespace {

// The returned std::unexpected converts to the result type of both check_transport() and
// build_config(), since they share the same error type.
std::unexpected<OptionsError> value_error(std::string m) {
    return std::unexpected(OptionsError{OptionsError::Kind::Value, std::move(m)});
}

// Decodes exactly 32 bytes of hex; the error is the text to raise.
std::expected<void, std::string> decode_key(std::string_view text, std::string_view name, std::uint8_t* out) {
    // Digits are checked before length, so a bad character in a key of the wrong size is reported
    // as bad hex. 63 digits give "odd number of digits", while 62 valid ones pass here and fail
    // the size check below.
    if (const std::string fault = hex_fault(text); !fault.empty()) {
        return std::unexpected(fmt::format("Invalid {} hex: {}", name, fault));
    }
    // 32 bytes take 64 hex digits. The size is tested first, so the decoder never runs on a text
    // that does not match the 32-byte output.
    if (text.size() != 64 || !hex::decode_into(text, std::span<std::uint8_t>(out, 32))) {
        return std::unexpected(fmt::format("{} must be exactly 32 bytes", name));
    }
    return {};
}

std::expected<host::TransportSettings, OptionsError> check_transport(const BusOptions& o) {
    host::TransportSettings t;
    // Dereferenced unchecked: build_config() calls this function only when kiv_bind_addr is set.
    auto bind = transport::SocketAddr::parse(*o.kiv_bind_addr);
    if (!bind) return value_error("Invalid kiv_bind_addr: invalid socket address syntax");
    t.bind_addr = *bind;

    if (!o.kiv_peer_addr) return value_error("kiv_peer_addr is required");
    auto peer = transport::SocketAddr::parse(*o.kiv_peer_addr);
    if (!peer) return value_error("Invalid kiv_peer_addr: invalid socket address syntax");
    t.peer_addr = *peer;

    if (!o.kiv_psk) return value_error("kiv_psk is required");
    if (auto r = decode_key(*o.kiv_psk, "kiv_psk", t.psk.data()); !r) return value_error(r.error());

    if (!o.kiv_role) return value_error("kiv_role is required");
    if (*o.kiv_role == "responder") {
        t.responder = true;
    } else if (*o.kiv_role != "initiator") {
        return value_error(fmt::format("Invalid kiv_role: {}. Use 'initiator' or 'responder'", *o.kiv_role));
    }

    // The role decides which keys are needed: an initiator must know the peer's public key, a
    // responder must bring its own key pair. Keys that belong to the other role are not looked at.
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

    // An unset option compares unequal to both strings, so the default of TransportSettings stays
    // in place.
    if (o.kiv_reliability == "light") {
        t.reliability = host::TransportSettings::Reliability::Light;
    } else if (o.kiv_reliability == "full") {
        t.reliability = host::TransportSettings::Reliability::Full;
    }
    if (o.kiv_heartbeat_interval_ms) t.heartbeat_interval_ms = *o.kiv_heartbeat_interval_ms;
    if (o.kiv_session_timeout_ms) t.session_timeout_ms = *o.kiv_session_timeout_ms;
    t.batched_io = o.kiv_batched_io.value_or(false);
    t.packet_pool_size = o.kiv_packet_pool_size.value_or(64);
    return t;
}

}  // namespace

// Returns an empty string when no fault is found. That includes empty input, which decode_key()
// then rejects by its size.
std::string hex_fault(std::string_view text) {
    if (text.size() % 2 != 0) return "odd number of digits";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (ok) continue;
        // Show the whole character, which may take several bytes.
        std::size_t len = 1;
        // Plain char may be signed, which would make bytes from 0x80 up negative and defeat the
        // comparisons below. The lead byte gives the length: in "aé0" the fault is at byte 1,
        // 0xC3, so two bytes are shown and the message reads "invalid character 'é' at position
        // 1".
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
    host::BusSettings settings;

    if (o.backpressure_mode) {
        const std::string_view m = *o.backpressure_mode;
        if (m == "drop_newest") {
            settings.backpressure = BackpressureMode::drop_newest();
        } else if (m == "drop_oldest") {
            settings.backpressure = BackpressureMode::drop_oldest();
        } else if (m == "fail_producer") {
            settings.backpressure = BackpressureMode::fail_producer();
        } else {
            return value_error(fmt::format("Invalid backpressure mode: {}", m));
        }
    }

    // The first adapter named wins; the options of the others are not looked at.
    if (o.redis_url) {
        host::RedisSettings& r = settings.redis.emplace();
        r.url = std::string(*o.redis_url);
        // Assigned only when given, to keep the default prefix; the numeric options are passed on
        // as optionals, unset ones included.
        if (o.redis_prefix) r.prefix = std::string(*o.redis_prefix);
        r.pipeline_size = o.redis_pipeline_size;
        r.pool_size = o.redis_pool_size;
        r.connect_timeout_ms = o.redis_connect_timeout_ms;
        r.command_timeout_ms = o.redis_command_timeout_ms;
        r.max_stream_len = o.redis_max_stream_len;
    } else if (o.jetstream_url) {
        return std::unexpected(OptionsError{OptionsError::Kind::Runtime,
                                            "JetStream support is not enabled in this build"});
    } else if (o.kiv_bind_addr) {
        auto checked = check_transport(o);
        if (!checked) return std::unexpected(std::move(checked.error()));
        settings.kiv = std::move(*checked);
    }

    settings.num_shards = o.num_shards;
    settings.ring_buffer_capacity = o.ring_buffer_capacity;
    auto config = host::builder_for(settings).build();
    if (!config) {
        // The core's text nests the Redis rule's own display; Python names the rule once.
        if (settings.redis && config.error().message().starts_with("redis adapter: ")) {
            // Validates the Redis part again, only to get at the inner message without the outer
            // wrapping. If this check finds nothing, the general text below is used.
            if (auto r = host::redis_config(*settings.redis).validate(); !r) {
                return value_error("invalid configuration: redis adapter: " + r.error().message());
            }
        }
        return value_error(config.error().display());
    }
    return std::move(*config);
}

}  // namespace kiv::py
