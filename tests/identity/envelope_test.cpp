/*
 * Seals a daemon's signing seed to a target's X25519 key and checks that only the matching secret,
 * causal link and origin bring it back. Sealing draws a fresh ephemeral key, encrypts the seed
 * under a key derived from the shared secret, and signs the target key together with the link.
 * Opening goes the other way in a fixed order: version, signer key and attestation, decryption,
 * then the origin hash of the recovered seed. The tampering cases rely on that order to know which
 * error each change yields.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <blake2.h>
#include <sodium.h>

#include "identity/envelope.hpp"
#include "support/x25519.hpp"

using namespace kiv;
using namespace kiv::identity;

namespace {

using EK = EnvelopeErrorKind;

using test::X25519Pair;

// Each test gets a new fixture, hence new daemon and target keys. `seal` uses the members, so a
// test that opens its result must pass the same `link` and `target.secret` unless it wants a
// refusal.
class EnvelopeTest : public ::testing::Test {
protected:
    EntityKeypair daemon = EntityKeypair::generate();
    X25519Pair target;
    CausalLink link{};
    EnvelopeTest() {
        // Gives 1, 8, 15 and so on up to 218: no value wraps or repeats, so a shifted or reordered
        // link would not compare equal.
        for (std::size_t i = 0; i < link.size(); ++i) link[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    IdentityEnvelope seal() { return IdentityEnvelope::seal(daemon, target.pub, link).value(); }
};

}  // namespace

TEST_F(EnvelopeTest, SealsAndOpensToTheSameIdentity) {
    auto a = seal();
    auto b = seal();
    // The encryption key and the nonce both depend on the ephemeral key, so a new one changes the
    // ciphertext even for the same seed, target and link.
    EXPECT_NE(a.eph_pub, b.eph_pub);
    EXPECT_NE(a.sealed, b.sealed);
    // Deterministic Ed25519 over the same target key and link: the attestation repeats.
    EXPECT_EQ(a.signature, b.signature);
    for (const auto& env : {a, b}) {
        auto kp = env.open(link, target.secret, daemon.origin_hash());
        ASSERT_TRUE(kp.has_value()) << kp.error().display();
        EXPECT_EQ(kp->entity_id(), daemon.entity_id());
        EXPECT_EQ(kp->node_id(), daemon.node_id());
        EXPECT_FALSE(kp->is_read_only());
    }

    // The recipe, step by step with the libraries themselves: X25519, the two keyed
    // BLAKE2s derivations, XChaCha20-Poly1305 with the causal link as associated data.
    {
        std::uint8_t shared[32], key[32], digest[32], msg[64], seed[32];
        // The target's secret with the ephemeral public key gives the same shared secret the
        // sealer got from the opposite halves.
        ASSERT_EQ(crypto_scalarmult_curve25519(shared, target.secret.data(), a.eph_pub.data()), 0);
        // The last three arguments are the output, input and key lengths; the label serves as the
        // BLAKE2s key, 21 bytes here and 18 for the nonce.
        ASSERT_EQ(blake2s(key, shared, kEnvelopeKeyLabel.data(), 32, 32, 21), 0);
        std::copy(a.eph_pub.begin(), a.eph_pub.end(), msg);
        std::copy(a.target_pub.begin(), a.target_pub.end(), msg + 32);
        ASSERT_EQ(blake2s(digest, msg, kEnvelopeNonceLabel.data(), 32, 64, 18), 0);
        // The 48 sealed bytes are the 32-byte seed and a 16-byte tag. XChaCha20 takes a 24-byte
        // nonce, so only the first 24 bytes of `digest` are read.
        ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(seed, nullptr, nullptr, a.sealed.data(), 48, link.data(),
                                                             32, digest, key),
                  0);
        EXPECT_EQ(Secret<32>(std::span<const std::uint8_t, 32>(seed)), daemon.secret_bytes());
        std::array<std::uint8_t, 64> attested{};
        std::copy(a.target_pub.begin(), a.target_pub.end(), attested.begin());
        std::copy(link.begin(), link.end(), attested.begin() + 32);
        EXPECT_TRUE(daemon.entity_id().verify(attested, a.signature));
    }

    auto wire = a.to_bytes();
    // One version byte, 32 for the target key, 32 for the ephemeral key, 48 sealed, 32 for the
    // signer and 64 for the signature make 209. The signer therefore starts at 1 + 32 + 32 + 48 =
    // 113.
    ASSERT_EQ(wire.size(), 209u);
    EXPECT_EQ(wire[0], 1);
    EXPECT_TRUE(std::equal(wire.begin() + 113, wire.begin() + 145, daemon.entity_id().bytes().begin()));
    EXPECT_TRUE(std::equal(wire.begin() + 1, wire.begin() + 33, target.pub.begin()));
    EXPECT_EQ(IdentityEnvelope::from_bytes(wire), a);
    EXPECT_FALSE(IdentityEnvelope::from_bytes(std::span(wire.data(), 208)).has_value());
}

TEST_F(EnvelopeTest, OpeningRefusesEveryTamperedPart) {
    const auto good = seal();
    X25519Pair other_target;
    auto other_signer = EntityKeypair::generate();
    auto other_link = link;
    other_link[31] ^= 1;

    auto v2 = good;
    v2.version = 2;
    auto flip_target = good;
    flip_target.target_pub[0] ^= 1;
    auto flip_eph = good;
    flip_eph.eph_pub[5] ^= 1;
    auto flip_sealed = good;
    // Byte 40 lies in the tag, which follows the 32 encrypted seed bytes.
    flip_sealed.sealed[40] ^= 1;
    auto flip_sig = good;
    flip_sig.signature[3] ^= 1;
    auto wrong_signer = good;
    wrong_signer.signer_pub = other_signer.entity_id();
    auto not_a_point = good;
    // `from_hex` accepts these bytes although no curve point has y = 2, so the fault first shows
    // when the envelope is opened.
    not_a_point.signer_pub = EntityId::from_hex(std::string("02") + std::string(62, '0')).value();
    // Attested for another link by the right key: only the decryption can notice.
    auto relinked = good;
    {
        std::array<std::uint8_t, 64> m{};
        std::copy(good.target_pub.begin(), good.target_pub.end(), m.begin());
        std::copy(other_link.begin(), other_link.end(), m.begin() + 32);
        // This signature is valid for the other link, so the attestation passes; the seed was
        // sealed with the first link as associated data, so decryption fails.
        relinked.signature = daemon.sign(m);
    }

    // The rows refer to the locals above rather than copying them, so those must outlive the
    // table. Where a change would upset several checks, the earliest decides: another link would
    // also break decryption, yet the attestation is reported. The origin can only be compared once
    // the seed is out, so its row needs everything else intact.
    const struct {
        const char* name;
        const IdentityEnvelope& env;
        const CausalLink& link;
        const Secret<32>& secret;
        std::uint64_t origin;
        EK want;
    } cases[] = {
        {"unknown version", v2, link, target.secret, daemon.origin_hash(), EK::UnknownVersion},
        {"signer not a point", not_a_point, link, target.secret, daemon.origin_hash(), EK::InvalidSignerKey},
        {"wrong signer", wrong_signer, link, target.secret, daemon.origin_hash(), EK::AttestationInvalid},
        {"flipped signature", flip_sig, link, target.secret, daemon.origin_hash(), EK::AttestationInvalid},
        {"flipped target key", flip_target, link, target.secret, daemon.origin_hash(), EK::AttestationInvalid},
        {"other causal link", good, other_link, target.secret, daemon.origin_hash(), EK::AttestationInvalid},
        {"other link, re-attested", relinked, other_link, target.secret, daemon.origin_hash(), EK::SealOpenFailed},
        {"wrong target secret", good, link, other_target.secret, daemon.origin_hash(), EK::SealOpenFailed},
        {"flipped ephemeral key", flip_eph, link, target.secret, daemon.origin_hash(), EK::SealOpenFailed},
        {"flipped ciphertext", flip_sealed, link, target.secret, daemon.origin_hash(), EK::SealOpenFailed},
        {"other origin expected", good, link, target.secret, daemon.origin_hash() ^ 1, EK::OriginMismatch},
    };
    for (const auto& c : cases) {
        auto r = c.env.open(c.link, c.secret, c.origin);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.want) << c.name;
    }
    // The origin passed here is 0 rather than the daemon's, and the version is still what gets
    // reported.
    EXPECT_EQ(v2.open(link, target.secret, 0).error().display(),
              "identity envelope: unknown wire version 0x02 (expected 0x01)");
}

TEST_F(EnvelopeTest, SealingRefusals) {
    // A missing seed comes back as an error here, whereas `sign` on such a pair would end the
    // process.
    auto ro = IdentityEnvelope::seal(EntityKeypair::public_only(daemon.entity_id()), target.pub, link);
    ASSERT_FALSE(ro.has_value());
    EXPECT_EQ(ro.error().display(), "identity envelope: source keypair is public-only; cannot attest");

    // Small-order targets give an all-zero shared secret, i.e. a public envelope key.
    X25519Public zero{}, one{};
    one[0] = 1;
    // On Curve25519 the coordinates 0 and 1 both belong to small-order points, so no ephemeral
    // secret could give a useful result.
    for (const auto& weak : {zero, one}) {
        auto r = IdentityEnvelope::seal(daemon, weak, link);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, EK::WeakTargetKey);
    }
}

TEST(EnvelopeErrors, Texts) {
    // Only the version error carries numbers, the one found and the one expected, printed as two
    // hex digits; the other kinds leave them out.
    const struct {
        EnvelopeError e;
        const char* text;
    } cases[] = {
        {{EK::AttestationInvalid}, "identity envelope: attestation signature invalid"},
        {{EK::SealOpenFailed}, "identity envelope: seal_open failed (wrong target key or tampered ciphertext)"},
        {{EK::OriginMismatch}, "identity envelope: decrypted seed's origin_hash does not match expected"},
        {{EK::InvalidSignerKey}, "identity envelope: signer_pub is not a valid ed25519 point"},
        {{EK::PublicOnlySource}, "identity envelope: source keypair is public-only; cannot attest"},
        {{EK::UnknownVersion, 0xab, 1}, "identity envelope: unknown wire version 0xab (expected 0x01)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(EnvelopeDeathTest, EphemeralSourceFailureStopsTheProcess) {
    // Has to come before the random source is replaced, or key generation would end the process
    // with its own message instead of the one expected.
    auto kp = EntityKeypair::generate();
    X25519Public target{};
    // 9 is the X25519 base point, a sound target, so sealing cannot be refused for a weak key and
    // the failing random source decides the outcome.
    target[0] = 9;
    CausalLink link{};
    EXPECT_DEATH(
        {
            detail::set_random_source([](std::span<std::uint8_t>) noexcept {
                errno = EIO;
                return false;
            });
            (void)IdentityEnvelope::seal(kp, target, link);
        },
        "^FATAL: IdentityEnvelope::seal getrandom failure \\(.*\\); aborting to avoid weak X25519 ephemeral\n");
}
