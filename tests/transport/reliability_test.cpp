/*
 * Checks the reliable and the fire-and-forget mode of a stream: which sequences a receiver
 * accepts, which gaps it reports, and which sent packets are handed back for resending. The
 * reliable receiver keeps next_expected and a 64-bit mask in which bit i stands for sequence
 * next_expected + 1 + i. build_nack turns the holes into a request, and the sending side answers
 * nacks and time-outs from its pending list. Times are passed to the reliable sender as values, so
 * no test has to sleep.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support.hpp"
#include "transport/reliability.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace kiv::transport::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();

SentPacket packet(std::uint64_t seq) { return SentPacket{{text("ev" + std::to_string(seq))}, seq, 9, FLAG_RELIABLE}; }

std::vector<std::uint64_t> seqs(const std::vector<SentPacket>& ps) {
    std::vector<std::uint64_t> out;
    for (const auto& p : ps) out.push_back(p.sequence);
    return out;
}

}  // namespace

TEST(ReliableStream, ReceiveWindow) {
    struct Step {
        std::uint64_t seq;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // skipped counts the sequences the window passed without receiving them.
        std::uint64_t next_expected, received, skipped;
    };
    // In "far beyond", 1000 must take bit 63, so next_expected becomes 1000 - 64 = 936; of the 936
    // places given up 5 had arrived, which leaves 935 skipped. In "slide lands on a received run",
    // 66 moves next_expected from 0 to 2, and on to 3 because 2 is already there; 0 is the one
    // skipped. Sequence 3 then makes it 4, and 66 sits at bit 66 - 5 = 61.
    const std::vector<Case> cases = {
        {"in order", {{0, true}, {1, true}, {2, true}}, 3, 0, 0},
        {"gap, then filled", {{0, true}, {2, true}, {3, true}, {1, true}}, 4, 0, 0},
        {"gap left open", {{0, true}, {2, true}, {3, true}}, 1, 0b011, 0},
        {"run over received successors", {{6, true}, {7, true}, {0, true}}, 1, 0b110000, 0},
        {"duplicate in order", {{0, true}, {0, false}}, 1, 0, 0},
        {"duplicate out of order", {{2, true}, {2, false}}, 0, 0b10, 0},
        {"below next_expected", {{0, true}, {1, true}, {0, false}}, 2, 0, 0},
        {"last place of the window", {{64, true}}, 0, 1ull << 63, 0},
        // Beyond the window: it slides so the sequence takes the last place, the positions
        // given up unreceived are counted, and later data still flows.
        {"one past the window, twice",
         {{65, true}, {65, false}, {66, true}, {0, false}, {1, false}}, 2, (1ull << 62) | (1ull << 63), 2},
        {"slide lands on a received run",
         {{1, true}, {2, true}, {66, true}, {3, true}}, 4, 1ull << 61, 1},
        {"far beyond", {{5, true}, {1000, true}, {1000, false}, {935, false}, {936, true}}, 937, 1ull << 62, 935},
        {"to the end of the sequence space", {{kMaxSeq, true}, {kMaxSeq, false}, {kMaxSeq - 64, true}}, kMaxSeq - 63, 1ull << 62,
         kMaxSeq - 64},
    };
    for (const auto& c : cases) {
        ReliableStream r;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(r.on_receive(c.steps[i].seq), c.steps[i].accepted) << c.name << ", step " << i;
        }
        EXPECT_EQ(r.next_expected(), c.next_expected) << c.name;
        EXPECT_EQ(r.received(), c.received) << c.name;
        EXPECT_EQ(r.skipped(), c.skipped) << c.name;
    }
}

TEST(ReliableStream, EdgeOfTheWindowAtTen) {
    ReliableStream r;
    for (std::uint64_t s = 0; s < 10; ++s) ASSERT_TRUE(r.on_receive(s));
    // With 10 expected, 10 + 64 = 74 is the last sequence that fits without a slide.
    EXPECT_TRUE(r.on_receive(74));
    EXPECT_EQ(r.received(), 1ull << 63);
    EXPECT_EQ(r.skipped(), 0u);
    // 75 no longer stalls the stream: 10 is given up and the window moves by one.
    EXPECT_TRUE(r.on_receive(75));
    EXPECT_EQ(r.next_expected(), 11u);
    EXPECT_EQ(r.skipped(), 1u);
    // 10 now lies below the window, while 74 is a duplicate whose bit must have survived the
    // slide.
    EXPECT_FALSE(r.on_receive(10));
    EXPECT_FALSE(r.on_receive(74));
    EXPECT_TRUE(r.on_receive(11));
    EXPECT_EQ(r.next_expected(), 12u);
}

TEST(ReliableStream, NackFromGaps) {
    ReliableStream r;
    EXPECT_FALSE(r.build_nack());
    for (std::uint64_t s : {0, 1, 2}) r.on_receive(s);
    EXPECT_FALSE(r.build_nack()) << "in-order receipt leaves no gap";

    ReliableStream g;
    for (std::uint64_t s : {0, 2, 3}) g.on_receive(s);
    // 2 and 3 have arrived, so only next_expected itself is missing and the mask stays empty.
    EXPECT_EQ(g.build_nack(), (Nack{1, 0b0}));

    ReliableStream h;  // received 2 and 4 beyond next_expected 0: bits 0b1010
    for (std::uint64_t s : {2, 4}) h.on_receive(s);
    ASSERT_EQ(h.received(), 0b1010u);
    // Only holes below the highest received sequence count: bits 0 and 2 ask for 1 and 3, and
    // nothing above 4 is requested.
    EXPECT_EQ(h.build_nack(), (Nack{0, 0b0101}));
}

TEST(ReliableStream, PendingIsTheLast32Sent) {
    ReliableStream r;
    EXPECT_FALSE(r.has_pending());
    const auto t0 = std::chrono::steady_clock::now();
    r.on_send_at(packet(0), t0);
    EXPECT_TRUE(r.has_pending());
    for (std::uint64_t s = 1; s < 32; ++s) r.on_send_at(packet(s), t0);
    EXPECT_EQ(r.dropped(), 0u);
    // The 33rd packet pushes out the oldest one, sequence 0, which then can't be resent.
    r.on_send_at(packet(32), t0);
    EXPECT_EQ(r.dropped(), 1u);
    ASSERT_EQ(r.pending().size(), 32u);
    EXPECT_EQ(r.pending().front().packet.sequence, 1u);
    EXPECT_EQ(r.pending().back().packet.sequence, 32u);
}

TEST(ReliableStream, TimeoutsAndNacksShareThreeRetries) {
    ReliableStream r;
    const auto t0 = std::chrono::steady_clock::now();
    Bytes ev = text("payload");
    r.on_send_at(SentPacket{{ev}, 0, 9, FLAG_RELIABLE}, t0);
    // Sent 10 ms later, so at t0 + 51ms it is 41 ms old and not yet due, while packet 0 is.
    r.on_send_at(packet(1), t0 + 10ms);

    EXPECT_TRUE(r.get_timed_out_at(t0 + 50ms).empty()) << "exactly the time-out is not past it";
    EXPECT_TRUE(r.get_timed_out_at(t0 - 1ms).empty()) << "sent_at ahead of now";
    auto first = r.get_timed_out_at(t0 + 51ms);
    ASSERT_EQ(seqs(first), std::vector<std::uint64_t>{0});
    EXPECT_TRUE(first[0].events[0].same_storage(ev)) << "resends share the event bytes";
    EXPECT_EQ(first[0].stream_id, 9u);
    EXPECT_EQ(first[0].flags, FLAG_RELIABLE);

    // Candidates in order: next_expected, then the missing bits; unknown ones skipped.
    auto nacked = r.on_nack_at(Nack{1, 0b1}, t0 + 60ms);  // 1, then 2 (not pending)
    EXPECT_EQ(seqs(nacked), std::vector<std::uint64_t>{1});
    // Bit 0 stands for sequence 0 + 1. For packet 0 this is the second resend after the time-out,
    // for packet 1 the second after the nack above.
    EXPECT_EQ(seqs(r.on_nack_at(Nack{0, 0b1}, t0 + 60ms)), (std::vector<std::uint64_t>{0, 1}));
    // Packet 0 has now been resent twice; one more, whichever way, then never again.
    EXPECT_EQ(seqs(r.get_timed_out_at(t0 + 200ms)), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(r.get_timed_out_at(t0 + 400ms).empty());
    EXPECT_TRUE(r.on_nack_at(Nack{0, 0b1}, t0 + 400ms).empty());
    EXPECT_TRUE(r.has_pending()) << "spent entries stay until pushed out";
}

TEST(ReliableStream, NackCandidatesSaturate) {
    ReliableStream r;
    const auto t0 = std::chrono::steady_clock::now();
    r.on_send_at(packet(kMaxSeq), t0);
    // Bit 63 asks for kMaxSeq - 1 + 1 + 63, past the largest number. The candidate is held at
    // kMaxSeq, which is pending; wrapping round would give 62 and find nothing.
    EXPECT_EQ(seqs(r.on_nack_at(Nack{kMaxSeq - 1, 1ull << 63}, t0)), std::vector<std::uint64_t>{kMaxSeq});
}

// There is no window and no duplicate check: the older 3 and the second 7 are accepted, and
// on_send keeps nothing to resend.
TEST(FireAndForget, AcceptsEverything) {
    FireAndForget f;
    for (std::uint64_t s : {7, 3, 7}) EXPECT_TRUE(f.on_receive(s));
    EXPECT_EQ(f.highest_seq(), 7u);
    f.on_send(packet(1));
    EXPECT_FALSE(f.has_pending());
    EXPECT_FALSE(f.needs_ack());
    EXPECT_FALSE(f.build_nack());
    EXPECT_TRUE(f.on_nack(Nack{0, 1}).empty());
    EXPECT_TRUE(f.get_timed_out().empty());
}

TEST(ReliabilityMode, ChosenByTheReliableFlag) {
    auto rel = make_reliability_mode(true);
    auto ff = make_reliability_mode(false);
    EXPECT_STREQ(rel->name(), "reliable");
    EXPECT_TRUE(rel->needs_ack());
    EXPECT_STREQ(ff->name(), "fire-and-forget");
    EXPECT_FALSE(ff->needs_ack());
}
