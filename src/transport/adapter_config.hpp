#pragma once
// The configuration of the point-to-point adapter (one encrypted UDP session to one peer).
// Secrets are held in wiping types and have no text form.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/address.hpp"
#include "transport/handshake.hpp"
#include "util/secret.hpp"

namespace kiv::identity {
class EntityKeypair;
}

namespace kiv::transport {

enum class KivRole : std::uint8_t { Initiator, Responder };
enum class KivReliability : std::uint8_t { None = 0, Light = 1, Full = 2 };

struct KivAdapterConfig {
    static constexpr std::size_t MAX_PACKET_POOL_SIZE = 16384;
    static constexpr std::size_t MAX_HANDSHAKE_RETRIES = 1024;
    static constexpr std::chrono::nanoseconds MIN_HEARTBEAT_INTERVAL = std::chrono::milliseconds(10);
    static constexpr std::size_t DEFAULT_SOCKET_BUFFER = 64 * 1024 * 1024;

    SocketAddr bind_addr;
    SocketAddr peer_addr;  // initiator: where the handshake goes and the only source of the reply
    Secret<32> psk;
    KivRole role = KivRole::Initiator;
    std::optional<StaticKeypair> static_keypair;                  // responder
    std::optional<std::array<std::uint8_t, 32>> peer_static_pubkey;  // initiator
    KivReliability reliability = KivReliability::None;
    std::size_t packet_pool_size = 64;
    std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(5);
    std::chrono::nanoseconds session_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
    std::size_t handshake_retries = 3;  // attempts; 0 behaves as 1
    std::uint16_t num_shards = 1;
    bool batched_io = false;  // the receive path is the same either way
    std::optional<std::size_t> socket_recv_buffer;
    std::optional<std::size_t> socket_send_buffer;
    std::shared_ptr<const identity::EntityKeypair> identity;  // carried, not used

    // Light and full both make the session's streams reliable.
    bool reliable_streams() const noexcept { return reliability != KivReliability::None; }
    // Both buffer sizes when both are set, else 64 MiB each.
    std::size_t recv_buffer() const noexcept;
    std::size_t send_buffer() const noexcept;

    // The first broken rule, as the text that follows "invalid config: ".
    std::optional<std::string> first_violation() const;
};

// A duration the way the configuration errors write it: 9ms, 9.5ms, 500µs, 1ns, 1.5s.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace kiv::transport
