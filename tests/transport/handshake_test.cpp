/*
 * Runs both ends of a Noise NK handshake with a pre-shared key in memory and checks the session
 * keys, session id and error texts that come out. The initiator writes message 1, the responder
 * reads it and writes message 2, and the initiator reads that. Only a finished side can be turned
 * into session keys, and the attempt uses the handshake up. Further tests break one input at a
 * time, rebuild the transcript hash by hand, and check key derivation and static key pairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "transport/handshake.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace kiv::transport::testing;

namespace {

struct KeysPair {
    SessionKeys init;
    SessionKeys resp;
    noise::Hash hash;
    std::vector<std::uint8_t> m1, m2;
};

// Both sides get the same psk and prologue, so the run is expected to succeed. The hash is read
// before into_session_keys, since that call takes the handshake as an rvalue and consumes it.
KeysPair run(const StaticKeypair& server, const Key& psk, std::span<const std::uint8_t> prologue = {}) {
    auto i = NoiseHandshake::initiator_with_prologue(psk.span(), server.public_key, prologue);
    auto r = NoiseHandshake::responder_with_prologue(server, psk.span(), prologue);
    EXPECT_TRUE(i && r);
    KeysPair p;
    p.m1 = *i->write_message();
    EXPECT_TRUE(r->read_message(p.m1));
    p.m2 = *r->write_message();
    EXPECT_TRUE(i->read_message(p.m2));
    p.hash = i->handshake_hash();
    EXPECT_EQ(p.hash, r->handshake_hash());
    p.init = *std::move(*i).into_session_keys();
    p.resp = *std::move(*r).into_session_keys();
    return p;
}

}  // namespace

TEST(NoiseHandshake, FullRunInMemory) {
    auto server = StaticKeypair::generate();
    KeysPair p = run(server, key_of(3));
    // With an empty payload a message is a 32-byte ephemeral key and a 16-byte tag, 48 bytes in
    // all.
    EXPECT_EQ(p.m1.size(), 48u);
    EXPECT_EQ(p.m2.size(), 48u);
    EXPECT_EQ(p.init.session_id, p.resp.session_id);
    EXPECT_TRUE(p.init.tx_key == p.resp.rx_key);
    EXPECT_TRUE(p.init.rx_key == p.resp.tx_key);
    EXPECT_FALSE(p.init.tx_key == p.init.rx_key);
    EXPECT_EQ(p.init.remote_static, server.public_key);
    EXPECT_EQ(p.resp.remote_static, (std::array<std::uint8_t, 32>{}));
    // The session id is the hash's first 8 bytes, little-endian.
    std::uint64_t expect = 0;
    // Starting at byte 7 leaves it in the top bits: hash bytes 01 02 .. 08 give
    // 0x0807060504030201.
    for (int b = 7; b >= 0; --b) expect = (expect << 8) | p.hash[b];
    EXPECT_EQ(p.init.session_id, expect);
    EXPECT_EQ(p.init.session_id & 0xff, p.hash[0]);
    EXPECT_EQ(p.init.session_id >> 56, p.hash[7]);
}

TEST(NoiseHandshake, MismatchFailsMessageOne) {
    auto server = StaticKeypair::generate();
    auto other = StaticKeypair::generate();
    const Key psk = key_of(3), wrong_psk = key_of(4);
    const std::vector<std::uint8_t> prologue = {'a'}, wrong_prologue = {'b'};
    struct Case {
        const char* name;
        const Key& init_psk;
        const std::array<std::uint8_t, 32>& responder_key;
        const std::vector<std::uint8_t>& init_prologue;
    };
    const std::vector<Case> cases = {
        {"different psk", wrong_psk, server.public_key, prologue},
        {"different prologue", psk, server.public_key, wrong_prologue},
        {"another responder key", psk, other.public_key, prologue},
    };
    // Psk, prologue and responder key all feed the state that authenticates message 1, so a
    // difference in one of them ends in the same failed decryption, with no hint which it was.
    for (const auto& c : cases) {
        auto i = NoiseHandshake::initiator_with_prologue(c.init_psk.span(), c.responder_key, c.init_prologue);
        auto r = NoiseHandshake::responder_with_prologue(server, psk.span(), prologue);
        ASSERT_TRUE(i && r);
        auto m1 = i->write_message();
        ASSERT_TRUE(m1);
        auto got = r->read_message(*m1);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().display(), "handshake error: read_message failed: decryption failed") << c.name;
    }
}

TEST(NoiseHandshake, ErrorsOfTheWrapper) {
    auto server = StaticKeypair::generate();
    const Key psk = key_of(3);
    auto i = *NoiseHandshake::initiator_with_prologue(psk.span(), server.public_key, {});
    auto r = *NoiseHandshake::responder_with_prologue(server, psk.span(), {});
    EXPECT_EQ(r.write_message().error().display(), "handshake error: write_message failed: not this side's turn");
    // 65536 is one byte over the Noise limit of 65535. The refusals leave r usable: it reads the
    // real message 1 below.
    EXPECT_EQ(r.read_message(std::vector<std::uint8_t>(65536)).error().display(),
              "handshake error: read_message failed: message too long");
    auto m1 = *i.write_message();
    ASSERT_TRUE(r.read_message(m1));
    // i has sent message 1 but not read message 2, so it is unfinished. The failed call still
    // consumes it, which the second call checks.
    auto early = std::move(i).into_session_keys();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "handshake error: handshake not finished");
    auto again = std::move(i).into_session_keys();
    EXPECT_FALSE(again) << "a consumed handshake yields nothing";

    std::array<std::uint8_t, 32> low_order{};
    // The key is accepted at construction; the error appears once write_message computes the
    // shared secret.
    auto bad = *NoiseHandshake::initiator_with_prologue(psk.span(), low_order, {});
    EXPECT_EQ(bad.write_message().error().display(), "handshake error: write_message failed: DH result is all zeros");
}

TEST(NoiseHandshake, SessionKeysComeFromTheSecretOutputNotTheHash) {
    auto server = StaticKeypair::generate();
    const Key psk = key_of(3);
    KeysPair a = run(server, psk);
    KeysPair b = run(server, psk);
    // Same psk and responder, fresh ephemerals: unrelated sessions.
    EXPECT_NE(a.init.session_id, b.init.session_id);
    EXPECT_FALSE(a.init.tx_key == b.init.tx_key);
    EXPECT_FALSE(a.init.rx_key == b.init.rx_key);

    // An eavesdropper holding the psk recomputes the transcript hash from public bytes
    // alone (protocol name, empty prologue, responder key, both messages)...
    using namespace kiv::transport::noise;
    std::string name(NOISE_PATTERN);
    // Noise hashes a protocol name longer than 32 bytes into the first h, which is also the first
    // chaining key. That is why hkdf below takes h0 and not the current h.
    Hash h0 = blake2s({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    Hash h = blake2s(h0, {});
    h = blake2s(h, server.public_key);
    std::array<std::uint8_t, 32> ck{}, temp_h{}, k{};
    // The psk step yields a new chaining key, a value for the hash and a cipher key. Only temp_h
    // is needed to follow the hash.
    hkdf(h0, psk.span(), ck, temp_h, k.data());
    h = blake2s(h, temp_h);
    // A message enters the hash in two steps, the ephemeral key and then the 16-byte encrypted
    // empty payload. Hashing the 48 bytes in one step would give another result.
    h = blake2s(h, std::span(a.m1).first(32));
    h = blake2s(h, std::span(a.m1).subspan(32));
    h = blake2s(h, std::span(a.m2).first(32));
    h = blake2s(h, std::span(a.m2).subspan(32));
    ASSERT_EQ(h, a.hash) << "the hash is public to every psk holder";
    // ... but the keys cannot be derived from it.
    for (const auto& label : {INITIATOR_TX_LABEL, INITIATOR_RX_LABEL}) {
        Key from_hash = derive_key(h, label);
        EXPECT_FALSE(from_hash == a.init.tx_key);
        EXPECT_FALSE(from_hash == a.init.rx_key);
        Key from_psk = derive_key(psk.span(), label);
        EXPECT_FALSE(from_psk == a.init.tx_key);
        EXPECT_FALSE(from_psk == a.init.rx_key);
    }
}

TEST(DeriveKey, DeterministicAndLabelled) {
    std::array<std::uint8_t, 32> ikm{};
    ikm[0] = 1;
    Key a = derive_key(ikm, INITIATOR_TX_LABEL);
    EXPECT_TRUE(a == derive_key(ikm, INITIATOR_TX_LABEL));
    EXPECT_FALSE(a == derive_key(ikm, INITIATOR_RX_LABEL));
    // Changes the last input byte, so a derivation that ignored the tail of the key would fail
    // here.
    ikm[31] = 1;
    EXPECT_FALSE(a == derive_key(ikm, INITIATOR_TX_LABEL));
    EXPECT_EQ(KDF_LABEL.size(), 10u);
    EXPECT_EQ(INITIATOR_TX_LABEL.size(), 12u);
    EXPECT_NE(INITIATOR_TX_LABEL, INITIATOR_RX_LABEL);
}

TEST(StaticKeypair, GenerateAndRebuild) {
    auto a = StaticKeypair::generate();
    auto b = StaticKeypair::generate();
    EXPECT_NE(a.public_key, b.public_key);
    auto again = StaticKeypair::from_secret_key(a.secret_key.span());
    EXPECT_EQ(again.public_key, a.public_key);
}
