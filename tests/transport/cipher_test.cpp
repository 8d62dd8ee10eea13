/*
 * Tests the replay window and the packet cipher separately, without building whole packets. The
 * window tests run scripted sequences of check and commit: check only answers whether a counter
 * would be accepted, while commit also records it. The cipher tests seal a buffer in place, which
 * yields the counter used, and that counter must be passed with the same associated data to open
 * it again. The last tests pin down which header bytes are authenticated and the exact error
 * texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "transport/cipher.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace kiv::transport::testing;

namespace {

// The one counter the window refuses in any state. The window's next value is the highest accepted
// counter plus one, which would wrap to 0 here.
constexpr std::uint64_t MAX = UINT64_MAX;

// One call on the window and the answer it must give. The steps of a case share one window, so
// their order matters.
struct Step {
    enum Op { Check, Commit } op;
    std::uint64_t counter;
    bool expect;
};

}  // namespace

// The window remembers the 1024 counters ending at the highest one accepted. With d as the
// distance below that highest, a counter passes if it is ahead, or if d is at most 1023 and it was
// not committed before. After committing 5000, 3977 has d = 1023 and passes, while 3976 has d =
// 1024 and is refused although it was never seen.
TEST(ReplayWindow, BoundaryCases) {
    using enum Step::Op;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Committing a higher counter shifts the seen marks by the difference. From 9 to 1032 the
    // shift is 1023, so 9 moves to the last place and is still known as a duplicate. From 9 to
    // 1033 it is 1024, so its mark falls off the end and 9 is refused for its age instead.
    const std::vector<Case> cases = {
        {"first packet of a session", {{Check, 0, true}, {Commit, 0, true}, {Check, 0, false}, {Commit, 0, false}}},
        {"in order", {{Commit, 0, true}, {Commit, 1, true}, {Commit, 2, true}, {Check, 3, true}}},
        {"duplicate", {{Commit, 7, true}, {Check, 7, false}, {Commit, 7, false}}},
        // A long burst of lost datagrams must not lock the session out: any counter ahead passes.
        {"far ahead of a new window", {{Check, 1024, true}, {Check, 1025, true}, {Check, MAX - 1, true}}},
        {"far ahead of next = 100",
         {{Commit, 99, true}, {Check, 1124, true}, {Check, 1125, true}, {Commit, 5000, true}, {Check, 99, false},
          {Check, 3977, true}, {Check, 3976, false}}},
        {"far behind: d = 1023 once, d = 1024 never",
         {{Commit, 1999, true},
          {Check, 976, true},
          {Commit, 976, true},
          {Commit, 976, false},
          {Check, 975, false},
          {Commit, 975, false}}},
        {"out of order inside the window",
         {{Commit, 5, true}, {Commit, 3, true}, {Commit, 3, false}, {Commit, 4, true}, {Check, 4, false}}},
        // Shifts that move a bit onto and across the 64-bit word edges.
        {"shift 63: bit lands on 63", {{Commit, 0, true}, {Commit, 63, true}, {Check, 0, false}, {Check, 1, true}}},
        {"shift 64: bit lands on word 1",
         {{Commit, 0, true}, {Commit, 64, true}, {Check, 0, false}, {Check, 1, true}, {Check, 63, true}}},
        {"shift 65: bit crosses into word 1",
         {{Commit, 0, true}, {Commit, 1, true}, {Commit, 66, true}, {Check, 0, false}, {Check, 1, false},
          {Check, 2, true}, {Check, 65, true}}},
        {"several words, mixed",
         {{Commit, 10, true}, {Commit, 200, true}, {Commit, 500, true}, {Commit, 777, true}, {Check, 10, false},
          {Check, 200, false}, {Check, 500, false}, {Check, 11, true}, {Commit, 199, true}, {Commit, 199, false}}},
        {"next + 1022 keeps next - 1 as bit 1023",
         {{Commit, 9, true}, {Commit, 1032, true}, {Check, 9, false}, {Commit, 9, false}, {Check, 8, false},
          {Commit, 10, true}}},
        {"1023 or more ahead forgets everything older",
         {{Commit, 9, true}, {Commit, 1033, true}, {Check, 9, false}, {Check, 10, true}, {Commit, 10, true}}},
        {"u64::MAX never", {{Check, MAX, false}, {Commit, MAX, false}, {Commit, 0, true}, {Commit, MAX, false}}},
        {"after u64::MAX - 1 nothing more",
         {{Commit, MAX - 1, true}, {Commit, MAX - 2, false}, {Commit, 0, false}, {Commit, MAX, false}}},
    };
    for (const auto& c : cases) {
        // A new window for each case, so nothing committed in one case affects the next.
        ReplayWindow w;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            bool got = s.op == Check ? w.check(s.counter) : w.commit(s.counter);
            // A failed step does not end the case. Because later steps build on earlier commits,
            // the first failure reported for a case is the one to look at.
            EXPECT_EQ(got, s.expect) << c.name << ", step " << i << " (" << (s.op == Check ? "check " : "commit ")
                                     << s.counter << ")";
        }
    }
}

// Probes behind, just ahead of and far beyond the window. Had check(5000) moved it, 49 would be
// 4951 behind and too old; had check(49) recorded it, the final commit would be a duplicate.
TEST(ReplayWindow, CheckNeverChangesTheWindow) {
    ReplayWindow w;
    ASSERT_TRUE(w.commit(50));
    for (std::uint64_t c : {0ull, 49ull, 51ull, 1074ull, 5000ull}) (void)w.check(c);
    EXPECT_EQ(w.next(), 51u);
    EXPECT_TRUE(w.commit(49));
}

TEST(PacketCipher, SealOpenAndSharedCounter) {
    const Key key = key_of(7);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Two senders with the same key and prefix are told apart only by the counter. Without the
    // shared one both would start at the same value and repeat a nonce.
    PacketCipher tx1(key, 0x01020304, counter), tx2(key, 0x01020304, counter);
    PacketCipher rx(key, 0x01020304);

    AssociatedData ad{};
    ad[0] = 0x49;
    std::vector<std::uint8_t> buf = {'h', 'e', 'l', 'l', 'o'};
    auto c0 = tx1.encrypt_in_place(ad, buf);
    ASSERT_TRUE(c0);
    EXPECT_EQ(*c0, 0u);
    // Sealing grows the buffer by the tag, so it has to be a resizable container and not a fixed
    // view.
    EXPECT_EQ(buf.size(), 5 + TAG_SIZE);
    // Opens into a new buffer and leaves buf sealed, which the failure cases below rely on.
    auto plain = rx.decrypt(*c0, ad, buf);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), "hello");

    // Both ciphers of the session draw from the one counter.
    std::vector<std::uint8_t> other;
    // Both calls seal the same vector, so the second one encrypts the first one's tag as its
    // plaintext. Only the returned counters matter here.
    EXPECT_EQ(*tx2.encrypt_in_place(ad, other), 1u);
    EXPECT_EQ(*tx1.encrypt_in_place(ad, other), 2u);
    EXPECT_EQ(counter->load(), 3u);

    // A heartbeat's empty plaintext seals to the tag alone.
    std::vector<std::uint8_t> empty;
    auto ch = tx1.encrypt_in_place(ad, empty);
    ASSERT_TRUE(ch);
    EXPECT_EQ(empty.size(), TAG_SIZE);
    auto hb = rx.decrypt(*ch, ad, empty);
    ASSERT_TRUE(hb);
    EXPECT_TRUE(hb->empty());

    // Wrong counter, associated data, key or prefix, and short input, all fail the same way.
    AssociatedData ad2 = ad;
    // Index 51 is the last associated byte and comes from header byte 63, so this also shows that
    // the end of the header is covered.
    ad2[51] ^= 1;
    PacketCipher wrong_key(key_of(8), 0x01020304), wrong_prefix(key, 0x01020305);
    // Each entry changes one input of a call that succeeded above. The last passes 15 bytes, one
    // fewer than a tag, which must be refused before any tag is read.
    const std::vector<std::expected<Bytes, CryptoError>> failures = {
        rx.decrypt(*c0 + 1, ad, buf),
        rx.decrypt(*c0, ad2, buf),
        wrong_key.decrypt(*c0, ad, buf),
        wrong_prefix.decrypt(*c0, ad, buf),
        rx.decrypt(*c0, ad, std::span(buf).first(15)),
    };
    for (const auto& f : failures) {
        ASSERT_FALSE(f);
        // The same text for every cause, so the error does not reveal which input was wrong.
        EXPECT_EQ(f.error().display(), "decryption error: decryption failed");
    }
}

// Opening in place: the plaintext replaces the ciphertext.
TEST(PacketCipher, DecryptInPlace) {
    const Key key = key_of(7);
    PacketCipher tx(key, 9), rx(key, 9);
    AssociatedData ad{};
    std::vector<std::uint8_t> sealed = {'h', 'e', 'l', 'l', 'o'};
    auto ctr = tx.encrypt_in_place(ad, sealed);
    ASSERT_TRUE(ctr);

    // Works on a copy because opening in place may write to its buffer; the intact original is
    // needed for the successful call below.
    auto tampered = sealed;
    tampered[0] ^= 1;
    auto refused = rx.decrypt_in_place(*ctr, ad, tampered);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "decryption error: decryption failed");
    std::vector<std::uint8_t> short_input(TAG_SIZE - 1);
    EXPECT_FALSE(rx.decrypt_in_place(*ctr, ad, short_input));

    // Uses the same counter as the refused attempts: a failed opening does not use the counter up.
    auto n = rx.decrypt_in_place(*ctr, ad, sealed);
    ASSERT_TRUE(n);
    // The result is the plaintext length, 21 sealed bytes less the 16-byte tag. The caller needs
    // it to know how much of the buffer is plaintext.
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 5), "hello");
}

TEST(PacketCipher, AssociatedDataSkipsByteSixAndTheNonce) {
    std::array<std::uint8_t, HEADER_SIZE> h;
    // Every byte gets a distinct nonzero value, so a byte that is zeroed, left out or moved shows
    // up in the comparison.
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i + 1);
    AssociatedData ad = associated_data(std::span<const std::uint8_t, HEADER_SIZE>(h));
    // The first twelve header bytes keep their positions. Byte 6 becomes 0 instead of being
    // removed, so the bytes after it do not move.
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(ad[i], i == 6 ? 0 : i + 1) << i;
    // Header bytes 12..23 hold the nonce and are left out, so the rest moves down by 12: byte 24
    // lands at index 12 and byte 63 at index 51.
    for (std::size_t i = 24; i < 64; ++i) EXPECT_EQ(ad[12 + i - 24], i + 1) << i;
}

TEST(CryptoError, DisplayTexts) {
    EXPECT_EQ(CryptoError::handshake("x").display(), "handshake error: x");
    EXPECT_EQ(CryptoError::encryption("encryption failed").display(), "encryption error: encryption failed");
    EXPECT_EQ(CryptoError::decryption("decryption failed").display(), "decryption error: decryption failed");
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the macro argument at the comma.
    EXPECT_EQ((CryptoError{CryptoErrorKind::InvalidKey, "k"}).display(), "invalid key: k");
    EXPECT_EQ((CryptoError{CryptoErrorKind::InvalidNonce, ""}).display(), "invalid nonce");
}
