/*
 * Implements Ed25519 identities: a 32-byte public key from which two 64-bit ids are hashed, and a
 * keypair that signs for it or, without a secret, carries only the public side. Both ways of
 * building a keypair set the id first and then cache the two hashes, so the cached values agree
 * with the key. Fresh seeds come from a replaceable process-wide random source, whose failure ends
 * the process. Signing relies on from_bytes having initialised libsodium, since no other path
 * stores a secret.
 */
#include "identity/entity.hpp"

#include <atomic>
#include <blake2.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include "util/fatal.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace kiv::identity {
namespace {

// getrandom(2), or the random device where the system call does not exist.
bool kernel_random(std::span<std::uint8_t> out) noexcept {
    if (kiv::random::fill(out)) return true;
    // Only a missing system call leads to the device; any other error returns with errno intact
    // for the caller's message.
    if (errno != ENOSYS) return false;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    // A read may deliver fewer bytes than asked, so the loop continues from the last offset and
    // retries after a signal.
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file sets no errno, so EIO stands in. The code is saved first because close
            // may overwrite errno.
            int saved = n == 0 ? EIO : errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

// Atomic so that the source can be swapped while other threads draw from it. It never holds null:
// set_random_source turns null into kernel_random.
std::atomic<detail::RandomSource> g_source{&kernel_random};

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    // Starts at the highest byte, so the result does not depend on the host's byte order: 01 02
    // followed by six zero bytes gives 0x0201, or 513.
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

namespace detail {

void ensure_sodium() noexcept {
    // The local static runs sodium_init once even when threads race here. A return of 1 means
    // already initialised, hence the test for >= 0.
    static const bool ok = sodium_init() >= 0;
    if (!ok) kiv::fatal("libsodium failed to initialise");
}

void set_random_source(RandomSource source) noexcept { g_source.store(source ? source : &kernel_random); }

void fill_random_or_fatal(std::span<std::uint8_t> out, std::string_view head, std::string_view tail) noexcept {
    // Cleared so that a source failing without setting errno reports 0 and not a stale code.
    errno = 0;
    if (g_source.load()(out)) return;
    // Copied before formatting, which may itself change errno.
    int code = errno;
    std::string msg;
    // Formatting can throw, and an exception leaving this noexcept function would terminate the
    // process without the message.
    try {
        msg = fmt::format("{} (os error {}: {}){}", head, code, std::strerror(code), tail);
    } catch (...) {
        msg = "random source failure";
    }
    kiv::fatal(msg);
}

}  // namespace detail

std::string EntityError::display() const {
    switch (kind) {
        case EntityErrorKind::InvalidPublicKey: return "invalid public key";
        case EntityErrorKind::InvalidSignature: return "invalid signature";
        case EntityErrorKind::ReadOnly: return "keypair is public-only";
    }
    return "unknown entity error";
}

// ---- EntityId ----

EntityId::EntityId(std::span<const std::uint8_t, kSize> b) noexcept { std::memcpy(bytes_.data(), b.data(), kSize); }

std::optional<EntityId> EntityId::from_slice(std::span<const std::uint8_t> b) noexcept {
    if (b.size() != kSize) return std::nullopt;
    return EntityId(b.first<kSize>());
}

std::optional<EntityId> EntityId::from_hex(std::string_view text) noexcept {
    std::array<std::uint8_t, kSize> b{};
    if (!kiv::hex::decode_into(text, b)) return std::nullopt;
    return EntityId(b);
}

std::optional<std::array<std::uint8_t, 32>> EntityId::blake2s_hash(std::span<const std::uint8_t> label) const noexcept {
    if (label.size() > BLAKE2S_KEYBYTES) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    // An empty label passes a null key of length 0, which yields plain unkeyed BLAKE2s.
    if (::blake2s(out.data(), bytes_.data(), label.empty() ? nullptr : label.data(), out.size(), kSize,
                  label.size()) != 0)
        return std::nullopt;
    return out;
}

std::uint64_t derive_id(const EntityId& id, std::string_view label) noexcept {
    auto digest = id.blake2s_hash(label);
    // 0 doubles as the failure value. The built-in labels of 13 and 14 bytes fit the 32-byte key
    // limit, so they are not refused for length.
    return digest ? load_le64(digest->data()) : 0;
}

std::uint64_t EntityId::origin_hash() const noexcept { return derive_id(*this, kOriginLabel); }
std::uint64_t EntityId::node_id() const noexcept { return derive_id(*this, kNodeIdLabel); }

bool EntityId::is_valid_point() const noexcept {
    detail::ensure_sodium();
    // Adding the neutral element succeeds exactly when the encoding decompresses to a
    // curve point (libsodium offers no bare decompression).
    static constexpr std::uint8_t kIdentity[32] = {1};
    // Only a place for libsodium to write; the return code alone carries the answer.
    std::uint8_t sum[32];
    return crypto_core_ed25519_add(sum, bytes_.data(), kIdentity) == 0;
}

std::expected<void, EntityError> EntityId::verify(std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t, 64> signature) const noexcept {
    detail::ensure_sodium();
    // libsodium's verifier is the strict one: canonical s, R and A not of small order,
    // and the recomputed R compared byte for byte without the cofactor. A key that
    // verifies is a curve point, so the key is examined only to classify a failure.
    if (crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0)
        return {};
    if (!is_valid_point()) return std::unexpected(EntityError{EntityErrorKind::InvalidPublicKey});
    return std::unexpected(EntityError{EntityErrorKind::InvalidSignature});
}

std::string EntityId::hex() const { return kiv::hex::encode(bytes_); }

std::string EntityId::hex_short() const {
    return kiv::hex::encode(std::span<const std::uint8_t>(bytes_.data(), 8)) + "...";
}

std::string EntityId::debug() const { return "EntityId(" + hex_short() + ")"; }

// ---- EntityKeypair ----

EntityKeypair EntityKeypair::generate() noexcept {
    Secret<32> seed;
    detail::fill_random_or_fatal(seed.span(), "EntityKeypair::generate getrandom failure",
                                 "; aborting to avoid weak ed25519 secret");
    return from_bytes(seed);  // seed wiped on return
}

EntityKeypair EntityKeypair::from_bytes(std::span<const std::uint8_t, 32> seed) noexcept {
    detail::ensure_sodium();
    EntityKeypair kp;
    // The buffer must exist before libsodium writes into it, and its presence is what makes the
    // keypair able to sign.
    kp.sk_.emplace();
    std::array<std::uint8_t, 32> pk{};
    // Hashes and clamps the seed, derives the public key, and leaves seed || pk in
    // the secret buffer (the expanded scalar is overwritten in place).
    crypto_sign_ed25519_seed_keypair(pk.data(), kp.sk_->data(), seed.data());
    kp.id_ = EntityId(pk);
    // Must follow the assignment of id_, whose bytes are hashed here. Caching lets the accessors
    // return without hashing again.
    kp.origin_hash_ = kp.id_.origin_hash();
    kp.node_id_ = kp.id_.node_id();
    return kp;
}

EntityKeypair EntityKeypair::public_only(const EntityId& id) noexcept {
    EntityKeypair kp;
    kp.id_ = id;
    kp.origin_hash_ = id.origin_hash();
    kp.node_id_ = id.node_id();
    return kp;
}

std::expected<Signature, EntityError> EntityKeypair::try_sign(std::span<const std::uint8_t> message) const noexcept {
    if (!sk_) return std::unexpected(EntityError{EntityErrorKind::ReadOnly});
    Signature sig{};
    // The null argument skips the length output, as a detached signature is always 64 bytes.
    crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), sk_->data());
    return sig;
}

Signature EntityKeypair::sign(std::span<const std::uint8_t> message) const noexcept {
    auto sig = try_sign(message);
    if (!sig)
        kiv::die("EntityKeypair::sign called on public-only keypair \xE2\x80\x94 use try_sign or check "
                 "is_read_only() before signing");
    return *sig;
}

std::expected<Secret<32>, EntityError> EntityKeypair::try_secret_bytes() const noexcept {
    if (!sk_) return std::unexpected(EntityError{EntityErrorKind::ReadOnly});
    // The first half of the buffer is the seed, so passing the result to from_bytes rebuilds the
    // same keypair.
    return Secret<32>(std::span<const std::uint8_t, 32>(sk_->data(), 32));
}

Secret<32> EntityKeypair::secret_bytes() const noexcept {
    auto s = try_secret_bytes();
    if (!s)
        kiv::die("EntityKeypair::secret_bytes called on public-only keypair \xE2\x80\x94 use try_secret_bytes or "
                 "check is_read_only()");
    return *s;
}

std::string EntityKeypair::debug() const {
    return fmt::format("EntityKeypair {{ entity_id: {}, read_only: {} }}", id_.debug(), is_read_only());
}

}  // namespace kiv::identity

std::size_t std::hash<kiv::identity::EntityId>::operator()(const kiv::identity::EntityId& id) const noexcept {
    // Drawn on the first hash and fixed for the rest of the process. Equal ids therefore hash
    // alike within one run but not across runs, so a hash value must not be stored or sent.
    static const auto key = [] {
        std::array<std::uint64_t, 2> k{};
        kiv::random::fill_or_fatal({reinterpret_cast<std::uint8_t*>(k.data()), sizeof k}, "keying the entity id hash");
        return k;
    }();
    return kiv::hash::siphash13(key[0], key[1], id.data(), kiv::identity::EntityId::kSize);
}
