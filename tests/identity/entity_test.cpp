/*
 * Checks Ed25519 identities from seed to signature: a 32-byte seed gives a key pair, its public
 * half is the entity id, and that id verifies what the pair signs. The known vectors fix the exact
 * bytes, and altered copies of one vector then probe what strict verification refuses. The origin
 * hash and node id are recomputed from the public key by keyed BLAKE2s. A pair without its seed
 * keeps its ids but cannot sign: the `try_` calls return an error, while the plain ones end the
 * process, so those run in death tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "identity/entity.hpp"
#include "util/hex.hpp"

using namespace kiv;
using namespace kiv::identity;

namespace {

std::vector<std::uint8_t> unhex(std::string_view s) { return hex::decode(s).value(); }

// N sets the length the text must decode to. A mistyped constant is recorded as a failure that
// quotes it, and the test goes on with the array.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_n(std::string_view s) {
    std::array<std::uint8_t, N> a{};
    EXPECT_TRUE(hex::decode_into(s, a)) << s;
    return a;
}

// Building an id does not check that the bytes are a curve point. The strict verification cases
// depend on this, since they need ids that only `verify` turns down.
EntityId id_hex(std::string_view s) { return EntityId(unhex_n<32>(s)); }

// All fields are hex text: a 32-byte seed, a 32-byte public key, the message, and a 64-byte
// signature holding R in its first half and the scalar s in its second.
struct Rfc8032Vector {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Rfc8032Vector kRfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

}  // namespace

TEST(Entity, Rfc8032VectorsSignAndVerify) {
    for (const auto& v : kRfcVectors) {
        auto kp = EntityKeypair::from_bytes(unhex_n<32>(v.seed));
        EXPECT_EQ(kp.entity_id().hex(), v.pub);
        auto msg = unhex(v.msg);
        Signature sig = kp.sign(msg);
        // Ed25519 signing uses no randomness, so the whole signature can be compared byte for
        // byte.
        EXPECT_EQ(hex::encode(sig), v.sig);
        // Key and signature come from the vector's text, not from the pair above, so a mistake
        // shared by signing and verifying cannot hide here.
        EXPECT_TRUE(id_hex(v.pub).verify(msg, unhex_n<64>(v.sig)).has_value());
    }
}

TEST(Entity, StrictVerificationOutcomes) {
    // The second vector has a one-byte message, 0x72, which leaves a byte to alter below.
    const auto& v = kRfcVectors[1];
    const EntityId good = id_hex(v.pub);
    const auto msg = unhex(v.msg);
    const auto sig = unhex_n<64>(v.sig);

    // s + l: the same scalar in a non-canonical form, still below 2^255.
    auto s_plus_l = sig;
    // The order of the Ed25519 base point, little-endian like s itself.
    const auto l = unhex_n<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    // Adds byte by byte from the low end, carrying into the next. The first byte is 0x08 + 0xed =
    // 0xf5 with no carry; the second is 0x5a + 0xd3 = 0x12d, which stores 0x2d and carries 1. The
    // top byte ends as 0x10, so a check of the high bits alone would miss this form.
    for (int i = 0; i < 32; ++i) {
        unsigned t = s_plus_l[32 + i] + l[i] + carry;
        s_plus_l[32 + i] = static_cast<std::uint8_t>(t);
        carry = t >> 8;
    }
    auto top_bit = sig;
    top_bit[63] |= 0x80;
    auto other_msg = msg;
    other_msg[0] ^= 1;
    Signature zero{};
    // R = neutral point, s = 0: a lenient verifier accepts this for the neutral key.
    Signature neutral_r{};
    // The neutral point has y = 1, which encodes as a 1 byte followed by zeros.
    neutral_r[0] = 1;
    auto small_r = sig;
    std::fill(small_r.begin(), small_r.begin() + 32, 0);
    small_r[0] = 1;
    auto other_key_sig = EntityKeypair::from_bytes(unhex_n<32>(kRfcVectors[0].seed)).sign(msg);

    using K = EntityErrorKind;
    struct Case {
        const char* name;
        EntityId id;
        std::vector<std::uint8_t> message;
        Signature sig;
        std::optional<K> want;
    };
    // `InvalidPublicKey` is kept for bytes that decode to no point, whatever the signature. Keys
    // that decode but are of small order or non-canonical give `InvalidSignature`. Little-endian,
    // ed ff..7f is the field prime p, read as y = 0; f0 ff..7f is p + 3, read as y = 3; and ec
    // ff..7f is p - 1, the point of order 2.
    const Case cases[] = {
        {"valid", good, msg, sig, std::nullopt},
        {"not a point, zero signature", id_hex("0200000000000000000000000000000000000000000000000000000000000000"), msg,
         zero, K::InvalidPublicKey},
        {"not a point, valid signature bytes", id_hex("0700000000000000000000000000000000000000000000000000000000000000"),
         msg, sig, K::InvalidPublicKey},
        {"neutral key, neutral R, s = 0", id_hex("0100000000000000000000000000000000000000000000000000000000000000"), msg,
         neutral_r, K::InvalidSignature},
        {"order-2 key", id_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), msg, neutral_r,
         K::InvalidSignature},
        {"non-canonical encoding of an order-4 key", id_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         msg, zero, K::InvalidSignature},
        {"non-canonical encoding of a curve point", id_hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         msg, zero, K::InvalidSignature},
        {"neutral key with sign bit", id_hex("0100000000000000000000000000000000000000000000000000000000000080"), msg,
         neutral_r, K::InvalidSignature},
        {"small-order R", good, msg, small_r, K::InvalidSignature},
        {"non-canonical s (s + l)", good, msg, s_plus_l, K::InvalidSignature},
        {"top bit of byte 63 set", good, msg, top_bit, K::InvalidSignature},
        {"signature by another key", good, msg, other_key_sig, K::InvalidSignature},
        {"message differs in one byte", good, other_msg, sig, K::InvalidSignature},
    };
    for (const auto& c : cases) {
        auto r = c.id.verify(c.message, c.sig);
        if (!c.want) {
            EXPECT_TRUE(r.has_value()) << c.name;
        } else {
            // An ASSERT, because the error may only be read from a failed result.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().kind, *c.want) << c.name;
        }
    }
}

TEST(Entity, DerivedIdsAreStableAndLittleEndian) {
    std::array<std::uint8_t, 32> zero_seed{};
    auto a = EntityKeypair::from_bytes(zero_seed);
    auto b = EntityKeypair::from_bytes(zero_seed);
    EXPECT_EQ(a.entity_id(), b.entity_id());
    EXPECT_EQ(a.origin_hash(), b.origin_hash());
    EXPECT_EQ(a.node_id(), b.node_id());
    EXPECT_NE(a.origin_hash(), a.node_id());

    // Recomputes both ids the long way: the digest of the public key under each label, its first
    // eight bytes read little-endian. A digest starting 01 02 followed by six zeros would give
    // 0x0201.
    for (auto [label, value] : {std::pair{kOriginLabel, a.origin_hash()}, std::pair{kNodeIdLabel, a.node_id()}}) {
        auto digest = a.entity_id().blake2s_hash(label).value();
        std::uint64_t le = 0;
        // The widening to 64 bits must come before the shift: a plain byte promotes to int, which
        // cannot be shifted by up to 56 bits.
        for (int i = 0; i < 8; ++i) le |= std::uint64_t{digest[i]} << (8 * i);
        EXPECT_EQ(value, le);
    }
    // The label is the BLAKE2s key, which holds at most 32 bytes.
    EXPECT_TRUE(a.entity_id().blake2s_hash(std::string(32, 'k')).has_value());
    // One byte over the limit is reported as an error; the label is not cut short, which would let
    // two labels share a hash.
    EXPECT_FALSE(a.entity_id().blake2s_hash(std::string(33, 'k')).has_value());
    EXPECT_NE(a.entity_id().blake2s_hash("").value(), a.entity_id().blake2s_hash(kOriginLabel).value());
}

TEST(Entity, PublicOnlyKeypair) {
    auto kp = EntityKeypair::generate();
    EXPECT_FALSE(kp.is_read_only());
    // Both ids depend on the public key alone, so they survive the loss of the seed.
    auto ro = EntityKeypair::public_only(kp.entity_id());
    EXPECT_TRUE(ro.is_read_only());
    EXPECT_EQ(ro.entity_id(), kp.entity_id());
    EXPECT_EQ(ro.origin_hash(), kp.origin_hash());
    EXPECT_EQ(ro.node_id(), kp.node_id());
    std::uint8_t msg[] = {1, 2, 3};
    EXPECT_EQ(ro.try_sign(msg).error().kind, EntityErrorKind::ReadOnly);
    EXPECT_EQ(ro.try_secret_bytes().error().kind, EntityErrorKind::ReadOnly);

    // The seed round-trips and a copy signs identically.
    auto again = EntityKeypair::from_bytes(kp.secret_bytes());
    EXPECT_EQ(again.entity_id(), kp.entity_id());
    EntityKeypair copy = kp;
    EXPECT_EQ(copy.sign(msg), kp.sign(msg));
    EXPECT_TRUE(kp.entity_id().verify(msg, copy.sign(msg)).has_value());
    EXPECT_NE(EntityKeypair::generate().entity_id(), kp.entity_id());
}

TEST(Entity, TextForms) {
    // Four digits plus 60 make the 64 that 32 bytes need. The short form keeps the first 16 and
    // adds three dots, 19 characters; the debug form wraps them in 10 more, hence 29.
    auto id = id_hex("ab01" + std::string(60, 'f'));
    EXPECT_EQ(id.hex_short(), "ab01ffffffffffff...");
    EXPECT_EQ(id.debug(), "EntityId(ab01ffffffffffff...)");
    EXPECT_EQ(id.debug().size(), 29u);
    EXPECT_EQ(EntityId::from_hex(id.hex()), id);
    EXPECT_FALSE(EntityId::from_hex("ab01").has_value());
    EXPECT_FALSE(EntityId::from_slice(std::vector<std::uint8_t>(31)).has_value());

    // The keypair's debug form names the key and never the seed.
    auto kp = EntityKeypair::from_bytes(unhex_n<32>(kRfcVectors[0].seed));
    auto text = kp.debug();
    EXPECT_NE(text.find(kp.entity_id().debug()), std::string::npos);
    // The seed starts with these digits and the public key with d75a98, so a match could only come
    // from the secret.
    EXPECT_EQ(text.find("9d61b1"), std::string::npos);
}

TEST(EntityDeathTest, MisuseAndRandomFailureStopTheProcess) {
    auto ro = EntityKeypair::public_only(EntityId());
    std::uint8_t msg[1] = {0};
    EXPECT_DEATH(ro.sign(msg), "^EntityKeypair::sign called on public-only keypair \xE2\x80\x94 use try_sign or check "
                               "is_read_only\\(\\) before signing\n");
    EXPECT_DEATH(ro.secret_bytes(), "^EntityKeypair::secret_bytes called on public-only keypair \xE2\x80\x94 use "
                                    "try_secret_bytes or check is_read_only\\(\\)\n");
    // The statement runs in a child process, so the failing random source never reaches the other
    // tests. The pattern leaves the text in parentheses open, as the wording of a system error
    // varies by platform.
    EXPECT_DEATH(
        {
            detail::set_random_source([](std::span<std::uint8_t>) noexcept {
                errno = EIO;
                return false;
            });
            (void)EntityKeypair::generate();
        },
        "^FATAL: EntityKeypair::generate getrandom failure \\(.*\\); aborting to avoid weak ed25519 secret\n");
}
