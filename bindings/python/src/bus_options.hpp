#pragma once
// The constructor options of Kiv and how they turn into a bus configuration.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "event/config.hpp"

namespace kiv::py {

// The 30 options, converted (text views point into the caller's str objects).
struct BusOptions {
    std::optional<std::uint16_t> num_shards;
    std::optional<std::uint64_t> ring_buffer_capacity;
    std::optional<std::string_view> backpressure_mode;
    std::optional<std::string_view> redis_url;
    std::optional<std::string_view> redis_prefix;
    std::optional<std::uint64_t> redis_pipeline_size;
    std::optional<std::uint64_t> redis_pool_size;
    std::optional<std::uint64_t> redis_connect_timeout_ms;
    std::optional<std::uint64_t> redis_command_timeout_ms;
    std::optional<std::uint64_t> redis_max_stream_len;
    std::optional<std::string_view> jetstream_url;
    std::optional<std::string_view> jetstream_prefix;
    std::optional<std::uint64_t> jetstream_connect_timeout_ms;
    std::optional<std::uint64_t> jetstream_request_timeout_ms;
    std::optional<std::int64_t> jetstream_max_messages;
    std::optional<std::int64_t> jetstream_max_bytes;
    std::optional<std::uint64_t> jetstream_max_age_ms;
    std::optional<std::uint64_t> jetstream_replicas;
    std::optional<std::string_view> kiv_bind_addr;
    std::optional<std::string_view> kiv_peer_addr;
    std::optional<std::string_view> kiv_psk;
    std::optional<std::string_view> kiv_role;
    std::optional<std::string_view> kiv_peer_public_key;
    std::optional<std::string_view> kiv_secret_key;
    std::optional<std::string_view> kiv_public_key;
    std::optional<std::string_view> kiv_reliability;
    std::optional<std::uint64_t> kiv_heartbeat_interval_ms;
    std::optional<std::uint64_t> kiv_session_timeout_ms;
    std::optional<bool> kiv_batched_io;
    std::optional<std::uint64_t> kiv_packet_pool_size;
};

// Why building the configuration failed, and how Python sees it.
struct OptionsError {
    enum class Kind : std::uint8_t { Value, Runtime } kind;
    std::string message;
};

// Steps 3 to 5 of construction: the backpressure mode, the adapter choice (with the checks of
// the point-to-point options) and the builder (host::builder_for). Allocation failures throw.
std::expected<EventBusConfig, OptionsError> build_config(const BusOptions& o);

// The reason hex text does not decode: "odd number of digits" or the first bad character
// and its byte position. Empty for valid hex.
std::string hex_fault(std::string_view text);

}  // namespace kiv::py
