#pragma once
// The transport's handshake (Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s, empty payloads)
// and the session keys derived from it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "transport/cipher.hpp"
#include "transport/noise.hpp"
#include "util/secret.hpp"

namespace kiv::transport {

inline constexpr std::string_view NOISE_PATTERN = "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";

// Domain-separation labels of the session-key derivation (identical on every node).
inline constexpr std::array<std::uint8_t, 10> KDF_LABEL = {'k', 'i', 'v', '-', 'k', 'd', 'f', '-', 'v', '1'};
inline constexpr std::array<std::uint8_t, 12> INITIATOR_TX_LABEL = {'k', 'i', 'v', '-', 'i', '2',
                                                                    'r', '-', 'k', 'e', 'y', '1'};
inline constexpr std::array<std::uint8_t, 12> INITIATOR_RX_LABEL = {'k', 'i', 'v', '-', 'r', '2',
                                                                    'i', '-', 'k', 'e', 'y', '1'};

// prk = keyed BLAKE2s(key = ikm, KDF_LABEL); out = keyed BLAKE2s(key = prk, label).
Key derive_key(std::span<const std::uint8_t, 32> ikm, std::span<const std::uint8_t, 12> label);

// A responder's X25519 keypair. The secret half wipes itself.
struct StaticKeypair {
    Key secret_key;
    std::array<std::uint8_t, 32> public_key{};

    static StaticKeypair generate();
    // Rebuilds a keypair from its secret half (the public half is computed).
    static StaticKeypair from_secret_key(std::span<const std::uint8_t, 32> secret);
};

struct SessionKeys {
    Key tx_key;
    Key rx_key;
    std::array<std::uint8_t, 32> remote_static{};  // all zero on the responder
    std::uint64_t session_id = 0;
};

class NoiseHandshake {
public:
    static std::expected<NoiseHandshake, CryptoError> initiator_with_prologue(
        std::span<const std::uint8_t, 32> psk, std::span<const std::uint8_t, 32> responder_public,
        std::span<const std::uint8_t> prologue);
    static std::expected<NoiseHandshake, CryptoError> responder_with_prologue(const StaticKeypair& keypair,
                                                                              std::span<const std::uint8_t, 32> psk,
                                                                              std::span<const std::uint8_t> prologue);

    // The next message (48 bytes), with an empty payload.
    std::expected<std::vector<std::uint8_t>, CryptoError> write_message();
    // The next message carrying `payload` (encrypted once the pattern has a key: a routed
    // initiator sends its node id this way).
    std::expected<std::vector<std::uint8_t>, CryptoError> write_message_with_payload(std::span<const std::uint8_t> payload);
    // Reads the peer's message; returns its payload (empty in this protocol).
    std::expected<std::vector<std::uint8_t>, CryptoError> read_message(std::span<const std::uint8_t> message);

    // Consumes the handshake. The keys come from the handshake's secret output (which
    // mixes both DH results and the pre-shared key), never from the public transcript
    // hash alone; the session id is the first 8 bytes of the hash, little-endian.
    std::expected<SessionKeys, CryptoError> into_session_keys() &&;

    bool is_initiator() const noexcept { return is_initiator_; }
    bool is_finished() const noexcept { return state_.is_finished(); }
    const noise::Hash& handshake_hash() const noexcept { return state_.handshake_hash(); }

private:
    friend struct noise::HandshakeTestAccess;
    NoiseHandshake(noise::HandshakeState s, bool init) : state_(std::move(s)), is_initiator_(init) {}

    noise::HandshakeState state_;
    bool is_initiator_;
};

}  // namespace kiv::transport
