#pragma once
// Packet encryption (ChaCha20-Poly1305 IETF, RFC 8439) with a per-session nonce
// prefix and packet counter, and the 1024-counter receive window against replays.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "transport/packet.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace kiv::transport {

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t AD_SIZE = 52;

using Key = Secret<KEY_SIZE>;
using AssociatedData = std::array<std::uint8_t, AD_SIZE>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

enum class CryptoErrorKind { Handshake, Encryption, Decryption, InvalidKey, InvalidNonce };

struct CryptoError {
    CryptoErrorKind kind = CryptoErrorKind::Handshake;
    std::string message;

    static CryptoError handshake(std::string msg) { return {CryptoErrorKind::Handshake, std::move(msg)}; }
    static CryptoError encryption(std::string msg) { return {CryptoErrorKind::Encryption, std::move(msg)}; }
    static CryptoError decryption(std::string msg) { return {CryptoErrorKind::Decryption, std::move(msg)}; }

    std::string display() const;
};

// Header bytes 0..11 (byte 6 forced to zero: it may change in transit) then 24..63.
// Senders pass the header they are about to write, receivers the header received.
AssociatedData associated_data(std::span<const std::uint8_t, HEADER_SIZE> header) noexcept;
inline AssociatedData associated_data(const PacketHeader& h) noexcept { return associated_data(h.bytes()); }

// Bit k records that counter next-1-k was accepted.
class ReplayWindow {
public:
    static constexpr std::size_t WINDOW = 1024;
    static constexpr std::size_t WORDS = WINDOW / 64;

    // Pre-check before decryption; changes nothing. Any counter at or above next passes
    // (except u64::MAX); below next only an unseen counter inside the window.
    bool check(std::uint64_t counter) const noexcept;
    // Records an authenticated counter; false for a replay, a counter too old, or u64::MAX.
    bool commit(std::uint64_t counter) noexcept;

    std::uint64_t next() const noexcept { return next_; }

private:
    bool bit(std::uint64_t k) const noexcept { return (bits_[k / 64] >> (k % 64)) & 1u; }
    void shift(std::uint64_t s) noexcept;

    std::array<std::uint64_t, WORDS> bits_{};
    std::uint64_t next_ = 0;
};

class PacketCipher {
public:
    // A cipher with a counter of its own at 0.
    PacketCipher(const Key& key, std::uint32_t nonce_prefix);
    // A send cipher sharing the session's counter.
    PacketCipher(const Key& key, std::uint32_t nonce_prefix, SharedCounter counter) noexcept;

    PacketCipher(const PacketCipher&) = delete;
    PacketCipher& operator=(const PacketCipher&) = delete;

    // Re-keys a send cipher for another session (the old counter is released, the
    // window cleared).
    void rekey(const Key& key, std::uint32_t nonce_prefix, SharedCounter counter) noexcept;

    // Takes the next counter, encrypts buf in place and appends the tag. Returns the counter.
    std::expected<std::uint64_t, CryptoError> encrypt_in_place(std::span<const std::uint8_t, AD_SIZE> ad,
                                                               std::vector<std::uint8_t>& buf);
    // As encrypt_in_place, with the tag written to `tag` instead of appended.
    std::expected<std::uint64_t, CryptoError> encrypt_detached(std::span<const std::uint8_t, AD_SIZE> ad,
                                                               std::span<std::uint8_t> data,
                                                               std::span<std::uint8_t, TAG_SIZE> tag) noexcept;

    // Opens ciphertext+tag sealed under `counter`; the plaintext is a new buffer.
    std::expected<Bytes, CryptoError> decrypt(std::uint64_t counter, std::span<const std::uint8_t, AD_SIZE> ad,
                                              std::span<const std::uint8_t> sealed) const;
    // The same into `out`, room for sealed.size() - TAG_SIZE bytes (the caller's own buffer, so a
    // receive loop allocates nothing per packet; `sealed` itself will do). False when `sealed` is
    // shorter than a tag or does not open; `out` is then wiped, never left holding plaintext.
    bool decrypt_into(std::uint64_t counter, std::span<const std::uint8_t, AD_SIZE> ad,
                      std::span<const std::uint8_t> sealed, std::uint8_t* out) const noexcept;

    // As decrypt, but opens `sealed` where it lies: on success its first size() - TAG_SIZE bytes
    // hold the plaintext, and that length is returned. On failure those bytes are wiped, so what
    // was refused can never be read as plaintext.
    std::expected<std::size_t, CryptoError> decrypt_in_place(std::uint64_t counter,
                                                             std::span<const std::uint8_t, AD_SIZE> ad,
                                                             std::span<std::uint8_t> sealed) const;

    // The replay pre-check under the window's lock.
    bool check_rx_counter(std::uint64_t counter) const;
    // Commits an authenticated counter under the window's lock; true if accepted.
    bool update_rx_counter(std::uint64_t counter);

    std::uint32_t nonce_prefix() const noexcept { return nonce_prefix_; }
    const SharedCounter& counter() const noexcept { return counter_; }

private:
    SharedCounter counter_;
    Key key_;
    std::uint32_t nonce_prefix_ = 0;
    mutable std::mutex window_mu_;
    ReplayWindow window_;
};

}  // namespace kiv::transport
