/*
 * Drives the Noise state machine directly, first against known vectors and then through its
 * refusals. The vector test fixes the ephemeral keys, passes two handshake messages between the
 * sides, compares ciphertexts and hash, and goes on with the ciphers that split returns. The other
 * tests look at the error kind for wrong turns, length bounds, zero shared secrets and a missing
 * psk. A side has to finish its handshake before it can split.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "transport/noise.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace kiv::transport::noise;
using namespace kiv::transport::testing;

namespace {

// Throws when the file can't be opened; googletest reports the exception as a failure of the
// calling test.
nlohmann::json load_vectors() {
    const std::string path = std::string(KIV_TESTVECTORS_DIR) + "/noise.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing test data file: " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
}

// Bad hex is recorded as a failure but the test goes on, since ASSERT can't be used in a function
// that returns a value.
std::array<std::uint8_t, 32> arr32(const std::string& hex) {
    std::array<std::uint8_t, 32> a{};
    EXPECT_TRUE(kiv::hex::decode_into(hex, a)) << hex;
    return a;
}

}  // namespace

// Both published vectors (NK and NKpsk0): handshake messages with payloads, the
// handshake hash, and the transport messages after the split.
TEST(NoiseVectors, ReproduceEveryCiphertextAndTheHash) {
    auto doc = load_vectors();
    // Pins the count, so a file with an empty list can't pass by running the loop zero times.
    ASSERT_EQ(doc["vectors"].size(), 2u);
    for (const auto& v : doc["vectors"]) {
        const std::string name = v["protocol_name"];
        SCOPED_TRACE(name);
        auto params = Params::parse(name);
        ASSERT_TRUE(params);

        // A vector without psks leaves these empty, and the states below then get a null pointer.
        std::optional<Secret<32>> ipsk, rpsk;
        if (v.contains("init_psks")) ipsk = Secret<32>(std::span<const std::uint8_t, 32>(arr32(v["init_psks"][0])));
        if (v.contains("resp_psks")) rpsk = Secret<32>(std::span<const std::uint8_t, 32>(arr32(v["resp_psks"][0])));

        auto iprol = unhex(v["init_prologue"].get<std::string>());
        auto rprol = unhex(v["resp_prologue"].get<std::string>());
        auto init = HandshakeState::initiator(*params, iprol, ipsk ? &*ipsk : nullptr, arr32(v["init_remote_static"]));
        auto rs = arr32(v["resp_static"]);
        auto resp = HandshakeState::responder(*params, rprol, rpsk ? &*rpsk : nullptr, Keypair::from_secret(rs));
        ASSERT_TRUE(init);
        ASSERT_TRUE(resp);
        // Ephemerals are normally random. They have to be set before the first write, or the
        // ciphertexts could not match the vector.
        HandshakeTestAccess::set_ephemeral(*init, arr32(v["init_ephemeral"]));
        HandshakeTestAccess::set_ephemeral(*resp, arr32(v["resp_ephemeral"]));

        const auto& msgs = v["messages"];
        ASSERT_GE(msgs.size(), 2u);
        // Message 1: initiator to responder; message 2 back.
        for (int i = 0; i < 2; ++i) {
            HandshakeState& w = i == 0 ? *init : *resp;
            HandshakeState& r = i == 0 ? *resp : *init;
            auto payload = unhex(msgs[i]["payload"].get<std::string>());
            auto ct = w.write_message(payload);
            ASSERT_TRUE(ct) << ct.error().display();
            EXPECT_EQ(kiv::hex::encode(*ct), msgs[i]["ciphertext"].get<std::string>()) << "message " << i;
            // Reading does more than check the payload: it moves the other side on, so that it may
            // write the next message.
            auto back = r.read_message(*ct);
            ASSERT_TRUE(back) << back.error().display();
            EXPECT_EQ(*back, payload);
        }
        ASSERT_TRUE(init->is_finished());
        ASSERT_TRUE(resp->is_finished());
        EXPECT_EQ(kiv::hex::encode(init->handshake_hash()), v["handshake_hash"].get<std::string>());
        EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());

        // On both sides first is the initiator-to-responder cipher and second the reverse, so the
        // responder sends with its second.
        auto isplit = init->split();
        auto rsplit = resp->split();
        ASSERT_TRUE(isplit);
        ASSERT_TRUE(rsplit);
        for (std::size_t i = 2; i < msgs.size(); ++i) {
            // Turns go on from the handshake: message 2 comes from the initiator, 3 from the
            // responder, 4 from the initiator again. tx and rx are references because the nonce
            // counter has to carry over: message 4 is the second one under its key.
            const bool from_initiator = i % 2 == 0;
            CipherState& tx = from_initiator ? isplit->first : rsplit->second;
            CipherState& rx = from_initiator ? rsplit->first : isplit->second;
            auto payload = unhex(msgs[i]["payload"].get<std::string>());
            auto ct = tx.encrypt_with_ad({}, payload);
            ASSERT_TRUE(ct);
            EXPECT_EQ(kiv::hex::encode(*ct), msgs[i]["ciphertext"].get<std::string>()) << "message " << i;
            auto pt = rx.decrypt_with_ad({}, *ct);
            ASSERT_TRUE(pt);
            EXPECT_EQ(*pt, payload);
        }
    }
}

// Out-of-turn and finished refusals, bounds, and a failed read leaving the state usable.
TEST(NoiseHandshakeState, TurnsBoundsAndFailedReads) {
    auto params = *Params::parse("Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s");
    auto psk = key_of(1);
    auto bad_psk = key_of(2);
    auto server = *Keypair::generate();
    auto mk_init = [&](const Secret<32>& k) { return *HandshakeState::initiator(params, {}, &k, server.public_key); };
    auto resp = *HandshakeState::responder(params, {}, &psk, server);
    auto init = mk_init(psk);

    // Out of turn on both sides.
    EXPECT_EQ(resp.write_message({}).error().kind, ErrorKind::OutOfTurn);
    // 48 bytes is a valid message length, so the refusal comes from the turn and not from the
    // size.
    EXPECT_EQ(init.read_message(std::vector<std::uint8_t>(48)).error().kind, ErrorKind::OutOfTurn);

    // A message 1 under another psk fails and leaves the responder waiting for a real one.
    auto forged = mk_init(bad_psk).write_message({});
    ASSERT_TRUE(forged);
    EXPECT_EQ(resp.read_message(*forged).error().kind, ErrorKind::Decrypt);
    // Bounds: too short, too long.
    EXPECT_EQ(resp.read_message(std::vector<std::uint8_t>(31)).error().kind, ErrorKind::MessageTooShort);
    // 40 bytes hold the 32-byte ephemeral key but only 8 of the 16 tag bytes; a message needs at
    // least 48.
    EXPECT_EQ(resp.read_message(std::vector<std::uint8_t>(40, 0x42)).error().kind, ErrorKind::MessageTooShort);
    EXPECT_EQ(resp.read_message(std::vector<std::uint8_t>(65536)).error().kind, ErrorKind::MessageTooLong);
    // 65535 - 48 + 1 = 65488 payload bytes, which with the ephemeral key and the tag make 65536,
    // one over the limit. The refusal leaves init able to write the real message next.
    EXPECT_EQ(init.write_message(std::vector<std::uint8_t>(65535 - 48 + 1)).error().kind, ErrorKind::MessageTooLong);

    auto m1 = init.write_message({});
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), 48u);
    ASSERT_TRUE(resp.read_message(*m1));
    auto m2 = resp.write_message({});
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->size(), 48u);
    // The responder finishes by writing message 2, the initiator only by reading it.
    EXPECT_FALSE(init.split_keys()) << "not finished yet";
    ASSERT_TRUE(init.read_message(*m2));
    EXPECT_TRUE(init.is_finished());
    EXPECT_EQ(init.write_message({}).error().kind, ErrorKind::Finished);
    EXPECT_EQ(resp.read_message(*m2).error().kind, ErrorKind::Finished);

    auto ik = init.split_keys();
    auto rk = resp.split_keys();
    ASSERT_TRUE(ik && rk);
    // The keys are ordered by direction, not as a side's own send and receive key, so equal
    // positions match.
    EXPECT_TRUE(ik->first == rk->first);
    EXPECT_TRUE(ik->second == rk->second);
    EXPECT_FALSE(ik->first == ik->second);
}

// X25519 with a low-order point gives all zeros: refused on either side.
TEST(NoiseHandshakeState, AllZeroDhIsAnError) {
    auto params = *Params::parse("Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s");
    auto psk = key_of(1);
    PublicKey zero{};
    auto init = *HandshakeState::initiator(params, {}, &psk, zero);
    auto w = init.write_message({});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ErrorKind::InvalidDh);
    EXPECT_EQ(w.error().display(), "DH result is all zeros");

    auto server = *Keypair::generate();
    auto resp = *HandshakeState::responder(params, {}, &psk, server);
    // 48 bytes pass the length check, and the shared secret is computed before the tag is checked,
    // so the error is InvalidDh and not Decrypt.
    std::vector<std::uint8_t> low_order(48, 0);  // ephemeral = the zero point
    EXPECT_EQ(resp.read_message(low_order).error().kind, ErrorKind::InvalidDh);
}

TEST(NoiseParams, OnlyTheTwoPatterns) {
    EXPECT_TRUE(Params::parse("Noise_NK_25519_ChaChaPoly_BLAKE2s"));
    EXPECT_TRUE(Params::parse("Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s"));
    auto bad = Params::parse("Noise_XX_25519_AESGCM_SHA256");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "unsupported protocol: Noise_XX_25519_AESGCM_SHA256");
    auto server = *Keypair::generate();
    auto nkpsk = *Params::parse("Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s");
    // A psk pattern without a psk is refused at construction, before a message is written.
    EXPECT_EQ(HandshakeState::initiator(nkpsk, {}, nullptr, server.public_key).error().kind, ErrorKind::MissingKey);
}
