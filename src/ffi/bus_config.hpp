#pragma once
// Reading the configuration JSON of kiv_init into plain settings. Every failure is a nullopt:
// kiv_init then returns NULL and the host learns nothing more.
#include <cstdint>
#include <optional>
#include <string>

#include "event/config.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace kiv::ffi {

enum class BackpressureChoice : std::uint8_t { DropNewest, DropOldest, FailProducer, Sample };

struct RedisSection {
    std::string url;
    std::optional<std::string> prefix;
    std::optional<std::uint64_t> max_stream_len;
    std::optional<std::uint64_t> pipeline_size;
};

// The point-to-point transport's section, checked as far as the front end checks it.
struct KivSection {
    std::string bind_addr;  // numeric socket address, checked
    std::string peer_addr;  // numeric socket address, checked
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
    std::optional<BackpressureChoice> backpressure;
    std::uint32_t sample_rate = 0;  // with BackpressureChoice::Sample
    std::optional<RedisSection> redis;
    std::optional<KivSection> kiv;  // replaces a Redis selection
};

// Reads the top-level value. A value that is not an object gives all defaults. Secret strings
// inside `config` are wiped once read.
std::optional<BusSettings> read_bus_settings(json::Json& config);

// The builder for these settings: only the shard count, ring capacity, backpressure mode and
// adapter are set; everything else keeps the builder's defaults. The point-to-point section gets a
// handshake time-out of 5 s, 3 handshake retries and one transport shard; the transport checks its
// own limits when the bus builds it.
std::optional<EventBusConfigBuilder> to_builder(const BusSettings& s);

// True for "a.b.c.d:port" and "[v6]:port" with numeric addresses only.
bool is_socket_address(std::string_view text) noexcept;

}  // namespace kiv::ffi
