/*
 * Checks the binary form of a daemon snapshot: its exact size, what survives a round trip, what
 * the decoder refuses and how a sealed identity is tied to it. The fixture builds a consistent
 * snapshot, and the tests encode it, optionally after adding an envelope for a target key, then
 * decode it or damage chosen bytes first. Those edits use fixed offsets, so a change to the wire
 * layout means revisiting them.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "compute/snapshot.hpp"
#include "support/x25519.hpp"

using namespace kiv;
using namespace kiv::compute;
using identity::EntityKeypair;

namespace {

using Raw = std::vector<std::uint8_t>;

using kiv::test::X25519Pair;

// GoogleTest constructs a new fixture for each test, so the daemon key is fresh every time and no
// test can depend on a particular entity or origin.
class SnapshotTest : public ::testing::Test {
protected:
    EntityKeypair daemon = EntityKeypair::generate();

    // The result satisfies the decoder's cross-checks: the head link carries the origin of the
    // same entity, and its sequence, 7, equals seq_through. Changing just one of a pair makes the
    // encoded bytes undecodable.
    StateSnapshot make(std::string_view state = "", Raw bindings = {}) const {
        StateSnapshot s;
        s.entity_id = daemon.entity_id();
        s.head_link = CausalLink{daemon.origin_hash(), 0x5A5A, 7, 0xDEADBEEF};
        s.seq_through = 7;
        s.created_at = 1'700'000'000'123'456'789;
        s.state = Bytes::copy_from(state);
        s.bindings_bytes = std::move(bindings);
        return s;
    }
    static Raw encode(const StateSnapshot& s) { return s.try_to_bytes().value(); }
    static bool decodes(const Raw& bytes) { return StateSnapshot::from_bytes(bytes).has_value(); }
};

// Compares only what travels on the wire. Horizon, horizon version and head payload are left out
// because a decoded snapshot does not have them.
void expect_same_wire_fields(const StateSnapshot& a, const StateSnapshot& b) {
    EXPECT_EQ(a.entity_id, b.entity_id);
    EXPECT_EQ(a.seq_through, b.seq_through);
    EXPECT_EQ(a.head_link, b.head_link);
    EXPECT_EQ(a.created_at, b.created_at);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.bindings_bytes, b.bindings_bytes);
    EXPECT_EQ(a.identity_envelope, b.identity_envelope);
}

}  // namespace

TEST_F(SnapshotTest, EncodesToItsExactLengthAndBack) {
    X25519Pair target;
    struct Case {
        std::string state;
        Raw bindings;
        bool envelope;
    };
    const Case cases[] = {
        {"", {}, false},
        {"counter=41", {}, false},
        {"", {1, 2, 3}, false},
        {std::string(10000, 's'), Raw(300, 0xB1), true},
        {"", {}, true},
    };
    for (const auto& c : cases) {
        auto snap = make(c.state, c.bindings);
        // These are filled in so that finding them empty after decoding proves they were dropped,
        // not that they were never set.
        snap.horizon = {{1, 5}, {2, 9}};
        snap.horizon_version = 3;
        snap.last_payload = Bytes::copy_from("head");
        if (c.envelope) snap = snap.with_identity_envelope(daemon, target.pub).value();
        const Raw bytes = encode(snap);
        // The fixed part is 94 bytes: magic 4, version 1, entity 32, seq_through 8, head link 32,
        // created_at 8, two 4-byte lengths and the flag. An envelope adds 209, giving 303. With
        // state "counter=41" and no bindings or envelope the total is 94 + 10 = 104.
        EXPECT_EQ(bytes.size(), (c.envelope ? 303u : 94u) + c.state.size() + c.bindings.size());
        EXPECT_EQ(Raw(bytes.begin(), bytes.begin() + 5), (Raw{'C', 'D', 'S', '1', 2}));

        auto back = StateSnapshot::from_bytes(bytes);
        ASSERT_TRUE(back.has_value()) << c.state.size() << " " << c.envelope;
        expect_same_wire_fields(*back, snap);
        // Horizon and head payload stay home.
        EXPECT_TRUE(back->horizon.empty());
        EXPECT_EQ(back->horizon_version, 0u);
        EXPECT_FALSE(back->last_payload.has_value());
        EXPECT_EQ(back->version, 2);
    }
}

TEST_F(SnapshotTest, RefusesEverythingButOneConsistentSnapshot) {
    X25519Pair target;
    const Raw plain = encode(make("st", {9}));
    const Raw sealed = encode(make("st", {9}).with_identity_envelope(daemon, target.pub).value());
    ASSERT_TRUE(decodes(plain));
    ASSERT_TRUE(decodes(sealed));
    // Without an envelope the flag is the last byte. Here the size is 94 + 2 + 1 = 97, so it sits
    // at 96; in the sealed form the envelope starts right after it.
    const std::size_t flag_at = plain.size() - 1;
    // Takes the bytes by value, so every case damages its own copy and the shared plain and sealed
    // buffers stay intact.
    auto edit = [](Raw b, const std::function<void(Raw&)>& f) { return f(b), b; };
    struct Case {
        const char* what;
        Raw bytes;
    };
    // Offsets used below: entity at 5, seq_through at 37, head origin at 45, head sequence at 61,
    // state length at 85 and state at 89. The state "st" takes 2 bytes, which puts the bindings
    // length at 91. Cutting at 88 bytes therefore ends inside the state length.
    const Case cases[] = {
        {"empty", {}},
        {"magic only", {'C', 'D', 'S', '1'}},
        {"wrong magic", edit(plain, [](Raw& b) { b[3] = '2'; })},
        {"version 1", edit(plain, [](Raw& b) { b[4] = 1; })},
        {"version 3", edit(plain, [](Raw& b) { b[4] = 3; })},
        {"88 bytes", Raw(plain.begin(), plain.begin() + 88)},
        {"one byte more", edit(plain, [](Raw& b) { b.push_back(0); })},
        {"flag byte missing", Raw(plain.begin(), plain.end() - 1)},
        {"flag 2", edit(plain, [&](Raw& b) { b[flag_at] = 2; })},
        {"flag 1 and 208 envelope bytes", Raw(sealed.begin(), sealed.end() - 1)},
        {"envelope version 2", edit(sealed, [&](Raw& b) { b[flag_at + 1] = 2; })},
        {"envelope and a byte more", edit(sealed, [](Raw& b) { b.push_back(0); })},
        {"state length past the end", edit(plain, [](Raw& b) { b[85] = 0xFF; })},
        {"bindings length past the end", edit(plain, [](Raw& b) { b[89 + 2] = 3; })},
        {"seq_through changed", edit(plain, [](Raw& b) { b[37] ^= 1; })},
        {"head sequence changed", edit(plain, [](Raw& b) { b[61] ^= 1; })},
        {"head origin changed", edit(plain, [](Raw& b) { b[45] ^= 1; })},
        {"entity changed", edit(plain, [](Raw& b) { b[5] ^= 1; })},
    };
    for (const auto& c : cases) EXPECT_FALSE(decodes(c.bytes)) << c.what;

    // Changing seq_through and the head sequence together stays consistent.
    EXPECT_TRUE(decodes(edit(plain, [](Raw& b) { b[37] ^= 1, b[61] ^= 1; })));
}

TEST_F(SnapshotTest, EnvelopeIsBoundToTheHeadLink) {
    X25519Pair target;
    auto snap = make("state");
    auto sealed = snap.with_identity_envelope(daemon, target.pub);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    ASSERT_TRUE(sealed->identity_envelope.has_value());
    EXPECT_EQ(sealed->state, snap.state);
    EXPECT_EQ(sealed->head_link, snap.head_link);

    const auto link = snap.head_link.to_bytes();
    // Opening takes the same link bytes the envelope was sealed against, the target's secret and
    // the expected origin. The result is a full signing keypair, not just the public identity.
    auto opened = sealed->identity_envelope->open(link, target.secret, daemon.origin_hash());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->entity_id(), daemon.entity_id());
    EXPECT_FALSE(opened->is_read_only());

    auto other = snap.head_link;
    // A single flipped bit in the parent hash is the only difference from the successful call, so
    // the failure can only come from the link binding.
    other.parent_hash ^= 1;
    EXPECT_FALSE(sealed->identity_envelope->open(other.to_bytes(), target.secret, daemon.origin_hash()).has_value());

    auto refused = snap.with_identity_envelope(EntityKeypair::public_only(daemon.entity_id()), target.pub);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "identity envelope: source keypair is public-only; cannot attest");
}

TEST(SnapshotError, Text) {
    // 4294967296 is 2^32, one more than a 32-bit length can hold. The error is built directly, so
    // the text is checked without allocating a state that large.
    EXPECT_EQ((SnapshotError{4294967296, 3}).display(),
              "snapshot exceeds wire-format cap (state_len=4294967296, bindings_len=3, max=u32::MAX)");
}
