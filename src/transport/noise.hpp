#pragma once
// A small Noise protocol layer for the two patterns the transport speaks:
// Noise_NK_25519_ChaChaPoly_BLAKE2s and Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s.
// X25519 and ChaCha20-Poly1305 come from libsodium, BLAKE2s from libb2; HMAC and
// HKDF over BLAKE2s are built here as the Noise framework defines them.
// Every secret (keys, chaining key, pre-shared key) lives in a self-wiping type.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/secret.hpp"

namespace kiv::transport::noise {

inline constexpr std::size_t DHLEN = 32;
inline constexpr std::size_t HASHLEN = 32;
inline constexpr std::size_t BLOCKLEN = 64;
inline constexpr std::size_t TAGLEN = 16;
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;

using PublicKey = std::array<std::uint8_t, DHLEN>;
using Hash = std::array<std::uint8_t, HASHLEN>;

enum class ErrorKind {
    UnsupportedProtocol,  // a protocol name this layer does not speak
    MissingKey,           // a static key the pattern needs was not given
    OutOfTurn,            // write when a read is due, or the other way round
    Finished,             // the handshake already ran all its messages
    NotFinished,          // transport mode asked for before the last message
    MessageTooShort,
    MessageTooLong,
    Decrypt,              // a tag did not verify
    InvalidDh,            // an X25519 result of all zeros (a low-order point)
    NonceExhausted,
    RandomFailed,
};

struct Error {
    ErrorKind kind;
    std::string detail;  // for UnsupportedProtocol: the name (never a secret)
    std::string display() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Pattern { NK, NKpsk0 };

struct Params {
    Pattern pattern;
    std::string name;
    static Result<Params> parse(std::string_view protocol_name);
};

// The X25519 keypair of a party.
struct Keypair {
    Secret<DHLEN> secret;
    PublicKey public_key{};

    // The public key is computed from the secret.
    static Keypair from_secret(std::span<const std::uint8_t, DHLEN> secret);
    // Fresh keys from the operating system's random source.
    static Result<Keypair> generate();
};

// BLAKE2s-256 and its HMAC/HKDF, as the framework uses them.
Hash blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Two or three outputs (out3 optional), each HASHLEN bytes; the caller wipes what is secret.
void hkdf(std::span<const std::uint8_t, HASHLEN> ck, std::span<const std::uint8_t> ikm,
          std::span<std::uint8_t, HASHLEN> out1, std::span<std::uint8_t, HASHLEN> out2,
          std::uint8_t* out3 = nullptr);

class CipherState {
public:
    CipherState() = default;
    void wipe() noexcept {
        key_.wipe();
        has_key_ = false;
    }
    explicit CipherState(std::span<const std::uint8_t, 32> key) noexcept;

    bool has_key() const noexcept { return has_key_; }
    std::uint64_t nonce() const noexcept { return n_; }

    // Without a key both return the input unchanged, as the framework says.
    Result<std::vector<std::uint8_t>> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> plaintext);
    Result<std::vector<std::uint8_t>> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                      std::span<const std::uint8_t> ciphertext);

private:
    Secret<32> key_;
    bool has_key_ = false;
    std::uint64_t n_ = 0;
};

class SymmetricState {
public:
    explicit SymmetricState(std::string_view protocol_name);

    void mix_key(std::span<const std::uint8_t> ikm);
    void mix_hash(std::span<const std::uint8_t> data);
    void mix_key_and_hash(std::span<const std::uint8_t> ikm);
    Result<std::vector<std::uint8_t>> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
    Result<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
    // The two transport keys: initiator-to-responder, then responder-to-initiator.
    std::pair<Secret<32>, Secret<32>> split_keys() const;

    const Hash& h() const noexcept { return h_; }
    bool has_key() const noexcept { return cipher_.has_key(); }
    // Overwrites the chaining key and the cipher key.
    void wipe() noexcept;

private:
    Secret<HASHLEN> ck_;
    Hash h_{};
    CipherState cipher_;
};

struct HandshakeTestAccess;

class HandshakeState {
public:
    // Initiator: knows the responder's static public key in advance (the NK pre-message).
    static Result<HandshakeState> initiator(const Params& params, std::span<const std::uint8_t> prologue,
                                            const Secret<32>* psk, const PublicKey& responder_static);
    // Responder: holds its static keypair.
    static Result<HandshakeState> responder(const Params& params, std::span<const std::uint8_t> prologue,
                                            const Secret<32>* psk, const Keypair& static_keypair);

    // Writes the next message with `payload`. Refused out of turn or once finished.
    // On any failure the state is left as it was.
    Result<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
    // Reads the next message and returns its payload; on failure the state is unchanged,
    // so a forged message does not spoil a handshake in progress.
    Result<std::vector<std::uint8_t>> read_message(std::span<const std::uint8_t> message);

    bool is_initiator() const noexcept { return initiator_; }
    // Both messages processed (and not wiped since).
    bool is_finished() const noexcept { return step_ == 2; }
    bool my_turn_to_write() const noexcept { return step_ < 2 && ((step_ % 2 == 0) == initiator_); }
    const Hash& handshake_hash() const noexcept { return ss_.h(); }
    std::optional<PublicKey> remote_static() const { return rs_; }
    // Transport keys (initiator-to-responder, responder-to-initiator); only once finished.
    Result<std::pair<Secret<32>, Secret<32>>> split_keys() const;
    Result<std::pair<CipherState, CipherState>> split() const;
    // Overwrites every secret now (they are wiped on destruction anyway); the state then
    // counts as finished and refuses further messages.
    void wipe() noexcept;

private:
    friend struct HandshakeTestAccess;
    HandshakeState(const Params& params, bool initiator, std::span<const std::uint8_t> prologue, const Secret<32>* psk);

    Result<void> write_step(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
    Result<std::vector<std::uint8_t>> read_step(std::span<const std::uint8_t> message);
    Result<void> dh_into_key(const Secret<32>& secret, const PublicKey& pub);
    Result<void> make_ephemeral();

    SymmetricState ss_;
    Pattern pattern_;
    bool initiator_;
    int step_ = 0;  // messages processed so far; 3 once wiped
    std::optional<Secret<32>> psk_;
    std::optional<Keypair> s_;
    std::optional<Keypair> e_;
    std::optional<PublicKey> rs_;
    std::optional<PublicKey> re_;
    std::optional<Secret<32>> fixed_ephemeral_;  // tests only, through HandshakeTestAccess
};

}  // namespace kiv::transport::noise
