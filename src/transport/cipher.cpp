/*
 * Seals and opens packets with ChaCha20-Poly1305 and keeps the receive window that refuses
 * repeated counters. Sealing takes a number from the shared counter, builds the nonce from prefix
 * and number, and returns the number so the receiver can be told it. Opening rebuilds that nonce
 * from the counter it is given and does not consult the window. A receiver therefore calls
 * check_rx_counter, then a decrypt method, then update_rx_counter, and accepts the packet only if
 * the last returns true.
 */
#include "transport/cipher.hpp"

#include <cstring>
#include <new>
#include <sodium.h>

#include "transport/crypto_init.hpp"
#include "util/fatal.hpp"

namespace kiv::transport {

namespace {

constexpr const char* kEncryptionFailed = "encryption failed";
// One text covers a short input, a failed allocation and a tag mismatch, so callers cannot tell
// these apart.
constexpr const char* kDecryptionFailed = "decryption failed";

// libsodium declares its pointers non-null even for zero lengths.
std::uint8_t* nn(std::uint8_t* p) noexcept {
    // Only its address is used: a null pointer comes with length zero, so the byte is neither read
    // nor written.
    static std::uint8_t dummy;
    return p != nullptr ? p : &dummy;
}

// Four prefix bytes and eight counter bytes fill the 12-byte nonce. Both ends must use the same
// prefix, or nothing opens.
std::array<std::uint8_t, NONCE_SIZE> make_nonce(std::uint32_t prefix, std::uint64_t counter) noexcept {
    std::array<std::uint8_t, NONCE_SIZE> n;
    put_u32(n.data(), prefix);
    put_u64(n.data() + 4, counter);
    return n;
}

}  // namespace

void ensure_sodium() noexcept {
    // sodium_init() returns 1 when it has already run, so only a negative result is a failure.
    // Threads arriving during the first call wait for the static to be set.
    static const bool ready = [] { return sodium_init() >= 0; }();
    if (!ready) kiv::fatal("libsodium failed to initialise");
}

std::string CryptoError::display() const {
    switch (kind) {
        case CryptoErrorKind::Handshake: return "handshake error: " + message;
        case CryptoErrorKind::Encryption: return "encryption error: " + message;
        case CryptoErrorKind::Decryption: return "decryption error: " + message;
        case CryptoErrorKind::InvalidKey: return "invalid key: " + message;
        case CryptoErrorKind::InvalidNonce: return "invalid nonce";
    }
    // Reached only by a kind outside the enumerators.
    return message;
}

AssociatedData associated_data(std::span<const std::uint8_t, HEADER_SIZE> header) noexcept {
    AssociatedData ad;
    std::memcpy(ad.data(), header.data(), 12);
    ad[hdr::UNAUTHENTICATED] = 0;
    // 12 bytes from the front plus the 40 from the session id onwards make the 52 of AD_SIZE; the
    // header bytes between them are not authenticated here.
    std::memcpy(ad.data() + 12, header.data() + hdr::SESSION_ID, HEADER_SIZE - hdr::SESSION_ID);
    return ad;
}

// ---- ReplayWindow ---------------------------------------------------------------------

bool ReplayWindow::check(std::uint64_t c) const noexcept {
    if (c == UINT64_MAX) return false;
    // No bound ahead: only authenticated counters are committed, and a commit far ahead
    // clears the bitmap anyway. A bound would lock a session out for good after one burst
    // of more than 1024 lost datagrams.
    if (c >= next_) return true;
    // Distance back from the newest counter. With next_ at 2000, counter 1999 gives 0 and 976
    // gives 1023, the last one inside; 975 gives 1024 and is too old.
    std::uint64_t d = next_ - 1 - c;
    return d < WINDOW && !bit(d);
}

void ReplayWindow::shift(std::uint64_t s) noexcept {
    const std::size_t words = s / 64;
    const unsigned bits = static_cast<unsigned>(s % 64);
    // Runs from the top word down, so each source word is read before it is overwritten. For s =
    // 70, words is 1 and bits is 6: bit 0 lands on bit 6 of word 1, which is bit 70.
    for (std::size_t i = WORDS; i-- > 0;) {
        std::uint64_t v = 0;
        if (i >= words) {
            v = bits_[i - words] << bits;
            // Without the test on bits, a whole-word shift would shift right by 64, which is
            // undefined.
            if (bits != 0 && i > words) v |= bits_[i - words - 1] >> (64 - bits);
        }
        bits_[i] = v;
    }
}

bool ReplayWindow::commit(std::uint64_t c) noexcept {
    // Accepting this value would wrap next_ to 0 and make every old counter look new.
    if (c == UINT64_MAX) return false;
    if (next_ == UINT64_MAX) return false;
    if (c < next_) {
        std::uint64_t d = next_ - 1 - c;
        if (d >= WINDOW) return false;
        std::uint64_t mask = std::uint64_t{1} << (d % 64);
        if (bits_[d / 64] & mask) return false;
        bits_[d / 64] |= mask;
        return true;
    }
    // With next_ at 10, counter 12 gives s = 3: bit 0 then stands for 12, while bits 1 and 2 stay
    // clear, so 11 and 10 can still arrive late.
    std::uint64_t s = c - next_ + 1;
    if (s >= WINDOW) {
        bits_.fill(0);
    } else {
        shift(s);
    }
    bits_[0] |= 1u;
    next_ = c + 1;
    return true;
}

// ---- PacketCipher ---------------------------------------------------------------------

PacketCipher::PacketCipher(const Key& key, std::uint32_t nonce_prefix)
    : PacketCipher(key, nonce_prefix, std::make_shared<std::atomic<std::uint64_t>>(0)) {}

PacketCipher::PacketCipher(const Key& key, std::uint32_t nonce_prefix, SharedCounter counter) noexcept
    : counter_(std::move(counter)), key_(key), nonce_prefix_(nonce_prefix) {
    // The other constructor delegates here, so the library is ready before any seal or open.
    ensure_sodium();
}

void PacketCipher::rekey(const Key& key, std::uint32_t nonce_prefix, SharedCounter counter) noexcept {
    counter_ = std::move(counter);
    key_ = key;
    nonce_prefix_ = nonce_prefix;
    // The lock covers the window alone; no other call may be using the key, prefix or counter
    // meanwhile.
    std::lock_guard lk(window_mu_);
    window_ = ReplayWindow{};
}

std::expected<std::uint64_t, CryptoError> PacketCipher::encrypt_detached(
    std::span<const std::uint8_t, AD_SIZE> ad, std::span<std::uint8_t> data,
    std::span<std::uint8_t, TAG_SIZE> tag) noexcept {
    // The counter is spent even when sealing fails, so a nonce is never used twice.
    const std::uint64_t ctr = counter_->fetch_add(1, std::memory_order_relaxed);
    if (data.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
        return std::unexpected(CryptoError::encryption(kEncryptionFailed));
    }
    auto nonce = make_nonce(nonce_prefix_, ctr);
    unsigned long long tag_len = 0;
    std::uint8_t* m = nn(data.data());
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(m, tag.data(), &tag_len, m, data.size(), ad.data(),
                                                           ad.size(), nullptr, nonce.data(), key_.data()) != 0) {
        return std::unexpected(CryptoError::encryption(kEncryptionFailed));
    }
    return ctr;
}

std::expected<std::uint64_t, CryptoError> PacketCipher::encrypt_in_place(std::span<const std::uint8_t, AD_SIZE> ad,
                                                                         std::vector<std::uint8_t>& buf) {
    // Kept apart from buf, because appending may reallocate it.
    std::array<std::uint8_t, TAG_SIZE> tag;
    auto r = encrypt_detached(ad, buf, tag);
    if (!r) return r;
    try {
        buf.insert(buf.end(), tag.begin(), tag.end());
    } catch (const std::bad_alloc&) {
        // By now buf holds ciphertext without a tag and the counter is spent; the plaintext is
        // gone.
        return std::unexpected(CryptoError::encryption(kEncryptionFailed));
    }
    return r;
}

std::expected<Bytes, CryptoError> PacketCipher::decrypt(std::uint64_t counter,
                                                        std::span<const std::uint8_t, AD_SIZE> ad,
                                                        std::span<const std::uint8_t> sealed) const {
    if (sealed.size() < TAG_SIZE) return std::unexpected(CryptoError::decryption(kDecryptionFailed));
    std::vector<std::uint8_t> plain;
    try {
        plain.resize(sealed.size() - TAG_SIZE);
    } catch (const std::bad_alloc&) {
        return std::unexpected(CryptoError::decryption(kDecryptionFailed));
    }
    if (!decrypt_into(counter, ad, sealed, plain.data())) return std::unexpected(CryptoError::decryption(kDecryptionFailed));
    try {
        return Bytes::from_vector(std::move(plain));
    } catch (const std::bad_alloc&) {
        return std::unexpected(CryptoError::decryption(kDecryptionFailed));
    }
}

std::expected<std::size_t, CryptoError> PacketCipher::decrypt_in_place(std::uint64_t counter,
                                                                      std::span<const std::uint8_t, AD_SIZE> ad,
                                                                      std::span<std::uint8_t> sealed) const {
    if (!decrypt_into(counter, ad, sealed, sealed.data())) return std::unexpected(CryptoError::decryption(kDecryptionFailed));
    // Cannot underflow: decrypt_into has already refused anything shorter than a tag.
    return sealed.size() - TAG_SIZE;
}

bool PacketCipher::decrypt_into(std::uint64_t counter, std::span<const std::uint8_t, AD_SIZE> ad,
                                std::span<const std::uint8_t> sealed, std::uint8_t* out) const noexcept {
    if (sealed.size() < TAG_SIZE) return false;
    const std::size_t n = sealed.size() - TAG_SIZE;
    const auto nonce = make_nonce(nonce_prefix_, counter);
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(nn(out), nullptr, sealed.data(), n, sealed.data() + n,
                                                              ad.data(), ad.size(), nonce.data(), key_.data()) == 0;
}

bool PacketCipher::check_rx_counter(std::uint64_t counter) const {
    std::lock_guard lk(window_mu_);
    return window_.check(counter);
}

// The lock is released between pre-check and commit, so two copies of a packet may both pass the
// check and decrypt; only one gets true here.
bool PacketCipher::update_rx_counter(std::uint64_t counter) {
    std::lock_guard lk(window_mu_);
    return window_.commit(counter);
}

}  // namespace kiv::transport
