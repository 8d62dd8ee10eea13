/*
 * Moves a signing seed from one holder to another by encrypting it to an X25519 key. Sealing
 * combines a fresh ephemeral key with the target key, hashes the shared secret into a cipher key,
 * encrypts the seed and signs the target key together with the head link. Opening checks the
 * signature first, then repeats the same derivations from the other side and rebuilds the keypair
 * from the decrypted seed. Both directions share the derivation helpers, so a change to a label, a
 * field order or a length there stops existing envelopes from opening.
 */
#include "identity/envelope.hpp"

#include <blake2.h>
#include <cstring>
#include <fmt/format.h>
#include <sodium.h>

#include "util/fatal.hpp"

namespace kiv::identity {
namespace {

const std::uint8_t* label_bytes(std::string_view s) noexcept { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// key = BLAKE2s-256 keyed with the key label over the shared secret.
// The hash state holds the shared secret, so it is wiped too.
void derive_key(const Secret<32>& shared, Secret<32>& key) noexcept {
    blake2s_state st;
    ::blake2s_init_key(&st, 32, label_bytes(kEnvelopeKeyLabel), kEnvelopeKeyLabel.size());
    ::blake2s_update(&st, shared.data(), 32);
    ::blake2s_final(&st, key.data(), 32);
    // A plain memset of a local about to go out of scope may be optimised away; sodium_memzero is
    // not.
    sodium_memzero(&st, sizeof st);
}

// nonce = first 24 bytes of BLAKE2s-256 keyed with the nonce label over eph_pub || target_pub.
std::array<std::uint8_t, 24> derive_nonce(const X25519Public& eph_pub, const X25519Public& target_pub) noexcept {
    std::uint8_t msg[64];
    // The order is part of the format: swapping the two keys gives another nonce, and decryption
    // fails. The nonce is not sent, because the opener recomputes it from the two public keys in
    // the envelope.
    std::memcpy(msg, eph_pub.data(), 32);
    std::memcpy(msg + 32, target_pub.data(), 32);
    std::uint8_t digest[32];
    ::blake2s(digest, msg, label_bytes(kEnvelopeNonceLabel), 32, sizeof msg, kEnvelopeNonceLabel.size());
    std::array<std::uint8_t, 24> nonce{};
    std::memcpy(nonce.data(), digest, nonce.size());
    return nonce;
}

// Builds the signed message for both seal and open, so the two sides agree on its layout: target
// key in bytes 0 to 31, head link in bytes 32 to 63.
std::array<std::uint8_t, 64> attested_bytes(const X25519Public& target_pub,
                                             std::span<const std::uint8_t, 32> head_link) noexcept {
    std::array<std::uint8_t, 64> m{};
    std::memcpy(m.data(), target_pub.data(), 32);
    std::memcpy(m.data() + 32, head_link.data(), 32);
    return m;
}

std::unexpected<EnvelopeError> fail(EnvelopeErrorKind k) noexcept { return std::unexpected(EnvelopeError{k}); }

}  // namespace

std::string EnvelopeError::display() const {
    switch (kind) {
        case EnvelopeErrorKind::AttestationInvalid: return "identity envelope: attestation signature invalid";
        case EnvelopeErrorKind::SealOpenFailed:
            return "identity envelope: seal_open failed (wrong target key or tampered ciphertext)";
        case EnvelopeErrorKind::OriginMismatch:
            return "identity envelope: decrypted seed's origin_hash does not match expected";
        case EnvelopeErrorKind::InvalidSignerKey: return "identity envelope: signer_pub is not a valid ed25519 point";
        case EnvelopeErrorKind::PublicOnlySource: return "identity envelope: source keypair is public-only; cannot attest";
        // The width of 4 includes the 0x prefix, so version 2 prints as 0x02 against an expected
        // 0x01.
        case EnvelopeErrorKind::UnknownVersion:
            return fmt::format("identity envelope: unknown wire version {:#04x} (expected {:#04x})", got, expected);
        case EnvelopeErrorKind::WeakTargetKey:
            return "identity envelope: target key is of small order; refusing to seal";
    }
    return "identity envelope: unknown error";
}

std::expected<IdentityEnvelope, EnvelopeError> IdentityEnvelope::seal(const EntityKeypair& source,
                                                                      std::span<const std::uint8_t, 32> target_pub,
                                                                      std::span<const std::uint8_t, 32> head_link) noexcept {
    // Comes first so that a read-only source fails before any random bytes are drawn. Success also
    // proves that the source holds a secret, which the signing step below relies on.
    auto seed = source.try_secret_bytes();
    if (!seed) return fail(EnvelopeErrorKind::PublicOnlySource);
    detail::ensure_sodium();

    IdentityEnvelope env;
    std::memcpy(env.target_pub.data(), target_pub.data(), 32);

    // The raw random bytes are clamped in place, so no unclamped copy outlives this step.
    Secret<32> eph;
    detail::fill_random_or_fatal(eph.span(), "IdentityEnvelope::seal getrandom failure",
                                 "; aborting to avoid weak X25519 ephemeral");
    // X25519 clamping: clear the low three bits so the scalar is a multiple of 8, clear the top
    // bit and set the one below it. A first byte of 0xFF becomes 0xF8; a last byte of 0x00 becomes
    // 0x40, and 0xFF becomes 0x7F.
    eph.data()[0] &= 248;
    eph.data()[31] &= 127;
    eph.data()[31] |= 64;
    crypto_scalarmult_curve25519_base(env.eph_pub.data(), eph.data());

    Secret<32> shared;
    // libsodium refuses an all-zero result, which is what a small-order target gives:
    // the key would then be computable by anyone.
    if (crypto_scalarmult_curve25519(shared.data(), eph.data(), env.target_pub.data()) != 0)
        return fail(EnvelopeErrorKind::WeakTargetKey);

    Secret<32> key;
    derive_key(shared, key);
    const auto nonce = derive_nonce(env.eph_pub, env.target_pub);
    unsigned long long clen = 0;
    // The 32-byte seed plus a 16-byte tag fills the 48 bytes of sealed exactly. The head link goes
    // in as associated data: it is not encrypted, but opening with a different link fails.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(env.sealed.data(), &clen, seed->data(), 32, head_link.data(), 32,
                                                   nullptr, nonce.data(), key.data()) != 0 ||
        clen != env.sealed.size())
        kiv::die("BUG: identity envelope encryption failed for fixed-size input");

    // Dereferenced without a check because try_sign fails only for a missing secret, which was
    // ruled out at the top.
    env.signature = *source.try_sign(attested_bytes(env.target_pub, head_link));
    env.signer_pub = source.entity_id();
    return env;  // seed, ephemeral, shared secret and key are wiped by their destructors
}

std::expected<EntityKeypair, EnvelopeError> IdentityEnvelope::open(std::span<const std::uint8_t, 32> head_link,
                                                                   const Secret<32>& target_secret,
                                                                   std::uint64_t expected_origin_hash) const noexcept {
    // The only failure that fills in both version fields of the error, so it does not go through
    // fail().
    if (version != kVersion)
        return std::unexpected(EnvelopeError{EnvelopeErrorKind::UnknownVersion, version, kVersion});
    // verify would refuse such a key too, but its error is folded into AttestationInvalid below.
    // Testing the point first keeps InvalidSignerKey distinct.
    if (!signer_pub.is_valid_point()) return fail(EnvelopeErrorKind::InvalidSignerKey);
    if (!signer_pub.verify(attested_bytes(target_pub, head_link), signature))
        return fail(EnvelopeErrorKind::AttestationInvalid);
    detail::ensure_sodium();

    Secret<32> shared;
    // Fails when the shared secret comes out all zero, as with a small-order eph_pub, and is
    // reported like any other failed opening.
    if (crypto_scalarmult_curve25519(shared.data(), target_secret.data(), eph_pub.data()) != 0)
        return fail(EnvelopeErrorKind::SealOpenFailed);
    Secret<32> key;
    derive_key(shared, key);
    const auto nonce = derive_nonce(eph_pub, target_pub);
    Secret<32> seed;
    unsigned long long mlen = 0;
    // A wrong target secret yields another key, so it shows up here as a tag mismatch, just as
    // altered ciphertext or a different head link does.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(seed.data(), &mlen, nullptr, sealed.data(), sealed.size(),
                                                   head_link.data(), 32, nonce.data(), key.data()) != 0 ||
        mlen != 32)
        return fail(EnvelopeErrorKind::SealOpenFailed);
    auto kp = EntityKeypair::from_bytes(seed);
    // The hash was recomputed from the decrypted seed, so this tests the recovered key itself and
    // not a field of the envelope.
    if (kp.origin_hash() != expected_origin_hash) return fail(EnvelopeErrorKind::OriginMismatch);
    return kp;
}

std::array<std::uint8_t, IdentityEnvelope::kWireSize> IdentityEnvelope::to_bytes() const noexcept {
    std::array<std::uint8_t, kWireSize> b{};
    // Fields are packed without padding at offsets 0, 1, 33, 65, 113 and 145; the last one ends at
    // 145 + 64 = 209. from_bytes must read the same offsets.
    b[0] = version;
    std::memcpy(b.data() + 1, target_pub.data(), 32);
    std::memcpy(b.data() + 33, eph_pub.data(), 32);
    std::memcpy(b.data() + 65, sealed.data(), 48);
    std::memcpy(b.data() + 113, signer_pub.data(), 32);
    std::memcpy(b.data() + 145, signature.data(), 64);
    return b;
}

std::optional<IdentityEnvelope> IdentityEnvelope::from_bytes(std::span<const std::uint8_t> b) noexcept {
    // Length is the only thing checked here, and it keeps every fixed offset below in bounds. Keys
    // and signature are copied unexamined; open judges them.
    if (b.size() != kWireSize) return std::nullopt;
    IdentityEnvelope env;
    env.version = b[0];
    std::memcpy(env.target_pub.data(), b.data() + 1, 32);
    std::memcpy(env.eph_pub.data(), b.data() + 33, 32);
    std::memcpy(env.sealed.data(), b.data() + 65, 48);
    env.signer_pub = EntityId(b.subspan<113, 32>());
    std::memcpy(env.signature.data(), b.data() + 145, 64);
    return env;
}

}  // namespace kiv::identity
