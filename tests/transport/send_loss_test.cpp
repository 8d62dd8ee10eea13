// A stream's send window on its own, with explicit clocks: the books, when a held-up sender
// probes, what a probe's answer proves, counts that fall out of step, and a receiver that pauses or
// loses packets.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "transport/send_loss.hpp"

namespace kiv::transport {
namespace {

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t T0 = 1'000'000 * MS;  // a monotonic reading
constexpr std::uint32_t kWindow = 65536;
constexpr std::uint32_t kPacket = 1080;  // a 1000-byte event and its frame, header and tag

using Reservation = SendCredit::Reservation;

// Charges `bytes` as a sender does and sends them at once; what the reservation came to.
Reservation send(SendCredit& s, std::uint32_t bytes, std::uint64_t now) {
    const auto r = s.reserve(bytes, now);
    if (r.kind != Reservation::Refused) s.mark_sent(r.kind == Reservation::Probe ? PROBE_BYTES : bytes);
    return r.kind;
}

// The same on bare books: charged and sent.
std::uint64_t charge(CreditBooks& b, std::uint64_t bytes) {
    const auto at = b.try_charge(bytes, UINT64_MAX);
    EXPECT_TRUE(at);
    b.mark_sent(bytes);
    return at.value_or(0);
}
std::uint64_t probe(CreditBooks& b) {
    const auto at = b.charge_probe();
    EXPECT_TRUE(at);
    b.mark_sent(PROBE_BYTES);
    return at.value_or(0);
}

// A window whose grant round trip was timed once at `rtt` (none: never timed); 100 bytes charged
// and granted.
std::unique_ptr<SendCredit> window(std::optional<std::uint64_t> rtt, std::uint32_t w = kWindow) {
    auto s = std::make_unique<SendCredit>(w);
    if (rtt) {
        EXPECT_EQ(send(*s, 100, T0), Reservation::Charged);
        s->on_grant(100, T0 + *rtt);
    }
    return s;
}

TEST(CreditBooks, TheMarkIsTheGrantedTotalPlusWhatIsKnownLostNeverPastTheCharge) {
    struct Case {
        const char* name;
        std::function<void(CreditBooks&)> steps;
        std::uint64_t charged, lost, mark;
    };
    const Case cases[] = {
        {"a grant for part of what was sent", [](CreditBooks& b) { charge(b, 10000), (void)b.on_total(4000); }, 10000, 0, 4000},
        {"running totals", [](CreditBooks& b) { charge(b, 10000), (void)b.on_total(4000), (void)b.on_total(9000); }, 10000, 0, 9000},
        {"an older total changes nothing", [](CreditBooks& b) { charge(b, 10000), (void)b.on_total(9000), (void)b.on_total(4000); },
         10000, 0, 9000},
        {"a total beyond the charge moves nothing", [](CreditBooks& b) { charge(b, 10000), (void)b.on_total(1ull << 50); }, 10000, 0, 0},
        {"a failed send is lost at once", [](CreditBooks& b) { (void)b.try_charge(1000, kWindow), b.refund(0, 1000); }, 1000, 1000, 1000},
        {"counted after all: the loss shrinks to fit",
         [](CreditBooks& b) { (void)b.try_charge(1000, kWindow), b.refund(0, 1000), (void)b.on_total(600); }, 1000, 400, 1000},
        {"proven lost, then counted after all (late): the anchor follows",
         [](CreditBooks& b) {
             charge(b, 3000), probe(b);
             for (std::uint64_t t : {1000ull, 1000ull + PROBE_BYTES, 3000ull + PROBE_BYTES}) (void)b.on_total(t);
         },
         3000 + PROBE_BYTES, 0, 3000 + PROBE_BYTES},
        {"a charge past the window is refused",
         [](CreditBooks& b) {
             EXPECT_TRUE(b.try_charge(kWindow - 10, kWindow));
             EXPECT_FALSE(b.try_charge(11, kWindow));
         },
         kWindow - 10, 0, 0},
    };
    for (const auto& c : cases) {
        CreditBooks b;
        c.steps(b);
        EXPECT_EQ(b.charged(), c.charged) << c.name;
        EXPECT_EQ(b.lost(), c.lost) << c.name;
        EXPECT_EQ(b.mark(), c.mark) << c.name;
    }
}

// Totals seen one after the other exactly a probe apart prove that everything before the probe
// that the receiver has not counted is lost; any other answer proves nothing.
TEST(CreditBooks, OnlyTotalsAProbeApartProveBytesLost) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> totals;  // after 3000 charged, then a probe
        std::uint64_t lost;
    };
    const Case cases[] = {
        {"the receiver took the probe alone: 2000 lost", {1000, 1000 + PROBE_BYTES}, 2000},
        {"it took only data: nothing proven", {1000, 2000}, 0},
        {"data and the probe in one total: nothing proven", {1000, 3000 + PROBE_BYTES}, 0},
        {"everything, then the probe on its own: nothing lost", {3000, 3000 + PROBE_BYTES}, 0},
        {"the first total is a probe apart from 0", {PROBE_BYTES}, 3000},
    };
    for (const auto& c : cases) {
        CreditBooks b;
        charge(b, 3000);
        EXPECT_EQ(probe(b), 3000u);
        for (auto t : c.totals) (void)b.on_total(t);
        EXPECT_EQ(b.lost(), c.lost) << c.name;
    }

    // A total a probe apart with no probe out proves nothing (the receiver took something else).
    CreditBooks b;
    charge(b, 3000);
    (void)b.on_total(1000);
    (void)b.on_total(1000 + PROBE_BYTES);
    EXPECT_EQ(b.lost(), 0u);

    // Two probes taken one after the other, each granted on its own: both are accounted for.
    CreditBooks two;
    charge(two, 3000);
    probe(two), probe(two);
    for (std::uint64_t t : {1000ull, 1000ull + PROBE_BYTES, 1000ull + 2 * PROBE_BYTES}) (void)two.on_total(t);
    EXPECT_EQ(two.lost(), 2000u);
    EXPECT_EQ(two.in_flight(), 0u);
}

// The receiver removed the stream and made it anew: it counts from 0 again, below what it granted
// before, and only a probe's answer on that count moves the books onto it.
TEST(CreditBooks, AReceiverCountingAgainFromZeroIsFollowedOnceItAnswersAProbe) {
    CreditBooks b;
    charge(b, 3000);
    (void)b.on_total(3000);
    charge(b, 2000);
    (void)b.on_total(1000);  // the new count: below G, changes nothing
    (void)b.on_total(2000);
    EXPECT_EQ(b.in_flight(), 2000u);
    // An old total overtaken on the way, a probe apart from the one before it, with no probe out.
    (void)b.on_total(2000 + PROBE_BYTES);
    EXPECT_EQ(b.in_flight(), 2000u);
    EXPECT_EQ(probe(b), 5000u);
    (void)b.on_total(2000 + 2 * PROBE_BYTES);  // the probe's answer on the new count
    EXPECT_EQ(b.granted(), 2000 + 2 * PROBE_BYTES);
    EXPECT_EQ(b.in_flight(), 0u);
    EXPECT_EQ(b.lost(), 0u) << "what a new count did not count says nothing of what was lost";
    charge(b, 1000);
    (void)b.on_total(3000 + 2 * PROBE_BYTES);
    EXPECT_EQ(b.in_flight(), 0u);
}

// The sender's stream is new (closed and opened again, or evicted) while the receiver's lives on
// and keeps counting: every total stands past what the new stream charged. None of them returns
// credit, later charges still count, and a probe's answer ties the books to the receiver's count,
// which they follow from then on.
TEST(CreditBooks, ASenderCountingAgainFromZeroIsFollowedOnceAProbeIsAnswered) {
    constexpr std::uint64_t kOld = 5'000'000;  // what the receiver counted before
    CreditBooks b;
    charge(b, 180);
    EXPECT_EQ(b.in_flight(), 180u);
    (void)b.on_total(1'000'000'000);
    EXPECT_EQ(b.in_flight(), 180u) << "no credit from a total past the charge";
    EXPECT_FALSE(b.in_step());
    charge(b, 180);
    EXPECT_EQ(b.in_flight(), 360u) << "the next charge still counts";
    // The receiver's own totals move nothing either, nor do old ones repeated.
    for (std::uint64_t t : {kOld, kOld + 180, kOld, kOld + 360}) (void)b.on_total(t);
    EXPECT_EQ(b.in_flight(), 360u);
    EXPECT_EQ(b.try_charge(kWindow, kWindow), std::nullopt) << "at most the window goes out";

    EXPECT_EQ(probe(b), 360u);
    (void)b.on_total(kOld + 360 + PROBE_BYTES);  // its answer
    EXPECT_TRUE(b.in_step());
    EXPECT_EQ(b.in_flight(), 0u);
    EXPECT_EQ(b.lost(), 0u);
    // Followed: each total returns what it counts.
    charge(b, 1000);
    charge(b, 1000);
    (void)b.on_total(kOld + 360 + PROBE_BYTES + 1000);
    EXPECT_EQ(b.in_flight(), 1000u);
    (void)b.on_total(kOld + 360 + PROBE_BYTES + 2000);
    EXPECT_EQ(b.in_flight(), 0u);
    // And a total past the charge again, beyond nothing counted lost, falls out of step again.
    charge(b, 500);
    (void)b.on_total(kOld + 360 + PROBE_BYTES + 2000 + 501);
    EXPECT_FALSE(b.in_step());
    EXPECT_EQ(b.in_flight(), 500u);
}

// Proofs never count bytes as lost that reach the receiver after all: an answer taken late proves
// against its own probe, not a later one; refunds after a kept probe do not let the books pass it
// before its answer; a probe never leaves ahead of packets charged before it.
TEST(CreditBooks, AProofNeverCountsDeliveredBytesAsLost) {
    {
        // P1 and P2 go while the host is paused. It takes P1; data D follows; it pauses again and
        // P3 goes. Then it takes P2, with D still queued behind it: P2's answer proves against P2.
        CreditBooks b;
        charge(b, 5000);
        const std::uint64_t p1 = probe(b), p2 = probe(b);
        (void)b.on_total(5000);
        (void)b.on_total(5000 + PROBE_BYTES);  // P1's answer
        EXPECT_EQ(b.mark(), p1 + PROBE_BYTES);
        charge(b, 3000);  // D
        probe(b);         // P3
        (void)b.on_total(p2);  // P2's answer, with D behind it
        (void)b.on_total(p2 + PROBE_BYTES);
        EXPECT_EQ(b.lost(), 0u);
        EXPECT_EQ(b.mark(), p2 + PROBE_BYTES) << "D is still in flight";
    }
    {
        // A probe P1 is kept. The host takes most of the data before it; a send after it fails (its
        // bytes are refunded); D2 and P2 follow. The host's answer to P1 proves against P1, and
        // P2's answer, with D2 taken, proves nothing lost but the refunded bytes.
        CreditBooks b;
        charge(b, 5000);
        const std::uint64_t p1 = probe(b);
        (void)b.on_total(4000);
        const auto failed = b.try_charge(2000, UINT64_MAX);
        ASSERT_TRUE(failed);
        b.refund(*failed, 2000);
        (void)b.on_total(5000);
        charge(b, 2000);  // D2
        const std::uint64_t p2 = probe(b);
        (void)b.on_total(5000 + PROBE_BYTES);  // P1's answer
        EXPECT_EQ(b.lost(), 2000u);
        EXPECT_EQ(b.mark(), p1 + PROBE_BYTES + 2000) << "D2 is still in flight";
        (void)b.on_total(7000 + PROBE_BYTES);  // D2 taken
        (void)b.on_total(7000 + 2 * PROBE_BYTES);  // P2's answer
        EXPECT_EQ(b.lost(), 2000u);
        EXPECT_EQ(b.mark(), p2 + PROBE_BYTES);
        EXPECT_EQ(b.in_flight(), 0u);
    }
    {
        // More probes than the record keeps exactly, their answers lost but one: a probe charged
        // while one is not kept is not kept either, so the answer to the one not kept never proves
        // against a later probe, with the data sent between them still queued.
        CreditBooks b;
        charge(b, 1000);
        for (std::size_t i = 0; i <= ProbeRecord::KEPT; ++i) probe(b);  // the last one is not kept
        (void)b.on_total(1000);
        (void)b.on_total(1000 + PROBE_BYTES);  // the first one's answer makes room
        const std::uint64_t ninth = 1000 + ProbeRecord::KEPT * PROBE_BYTES;
        charge(b, 5000);                  // D
        const std::uint64_t tenth = probe(b);
        (void)b.on_total(ninth);           // the host took the rest, their answers lost, then the ninth
        (void)b.on_total(ninth + PROBE_BYTES);
        EXPECT_EQ(b.lost(), 0u);
        EXPECT_EQ(b.in_flight(), 5000 + PROBE_BYTES) << "D and the tenth probe are still in flight";
        (void)b.on_total(tenth);  // D taken, then the tenth probe
        (void)b.on_total(tenth + PROBE_BYTES);
        EXPECT_EQ(b.lost(), 0u);
        EXPECT_EQ(b.in_flight(), 0u);
    }
    {
        // A packet charged and not yet sent (another thread's, a publish waiting for the socket)
        // holds every probe back: the probe would overtake it.
        CreditBooks b;
        charge(b, 1000);
        const auto pending = b.try_charge(1000, UINT64_MAX);
        ASSERT_TRUE(pending);
        EXPECT_EQ(b.charge_probe(), std::nullopt);
        b.mark_sent(1000);
        EXPECT_EQ(b.charge_probe(), 2000u);
        // Nor may a probe follow one still on its way out; a refunded probe is not kept.
        EXPECT_EQ(b.charge_probe(), std::nullopt);
        b.refund(2000, PROBE_BYTES);
        const std::uint64_t p = probe(b);
        (void)b.on_total(2000);
        (void)b.on_total(2000 + PROBE_BYTES);
        EXPECT_EQ(b.mark(), p + PROBE_BYTES);
        EXPECT_EQ(b.lost(), PROBE_BYTES);
    }
}

TEST(SendLoss, TheLossTimeoutFollowsTheGrantRoundTrip) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> rtt;
        std::uint64_t timeout;
    };
    const Case cases[] = {
        {"before any sample", std::nullopt, 1000 * MS},
        {"3 round trips", 10 * MS, 30 * MS},
        {"at least 2 ms", MS / 2, 2 * MS},
        {"at most 2 s", 900 * MS, 2000 * MS},
    };
    for (const auto& c : cases) EXPECT_EQ(window(c.rtt)->loss_timeout_ns(), c.timeout) << c.name;

    // A shorter sample replaces the estimate, a longer one moves it by a quarter of the difference;
    // only packets sent with nothing outstanding ahead of them are timed.
    auto s = window(10 * MS);
    const std::uint64_t t = T0 + 100 * MS;
    ASSERT_EQ(send(*s, 100, t), Reservation::Charged);           // timed
    ASSERT_EQ(send(*s, 100, t + 1 * MS), Reservation::Charged);  // behind it: not timed
    s->on_grant(200, t + 6 * MS);
    EXPECT_EQ(s->rtt_ns(), 6 * MS);
    s->on_grant(300, t + 90 * MS);
    EXPECT_EQ(s->rtt_ns(), 6 * MS);
    ASSERT_EQ(send(*s, 100, t + 100 * MS), Reservation::Charged);
    s->on_grant(400, t + 134 * MS);
    EXPECT_EQ(s->rtt_ns(), 13 * MS);  // 6 + (34 - 6) / 4

    // A packet whose grant came only after the sender probed (the host was not taking) is no
    // sample: the wait was the host's, not the path's.
    auto held = window(2 * MS);
    const std::uint64_t u = T0 + 100 * MS;
    while (send(*held, kPacket, u) == Reservation::Charged) {
    }
    ASSERT_EQ(send(*held, kPacket, u + 10 * MS), Reservation::Probe);
    held->on_grant(held->books().charged() - PROBE_BYTES, u + 900 * MS);
    EXPECT_EQ(held->rtt_ns(), 2 * MS);
}

// A receiver that answers in bursts far apart (its host polls every 40 ms) makes the timeout
// outlast its pauses, whatever the round trip of the packets timed: grants of one burst are not
// samples of its pace, and a move by a probe's proof is not either.
TEST(SendLoss, TheLossTimeoutOutlastsTheReceiversPace) {
    std::uint64_t t = T0 + 100 * MS, acked = 100;
    auto s = window(MS);  // a 1 ms round trip: a 3 ms timeout
    ASSERT_EQ(send(*s, 3000, t), Reservation::Charged);  // a backlog
    for (int poll = 0; poll < 12; ++poll) {
        for (int i = 0; i < 3; ++i) ASSERT_EQ(send(*s, 1000, t), Reservation::Charged);
        t += 40 * MS;
        for (int i = 0; i < 3; ++i) s->on_grant(acked += 1000, t + i * 10'000);  // 10 µs apart
    }
    EXPECT_LT(LOSS_TIMEOUT_RTTS * s->rtt_ns(), 40 * MS);
    EXPECT_GT(s->pace_ns(), 38 * MS);
    EXPECT_GT(s->loss_timeout_ns(), 76 * MS);

    // A loss recovered by a proof leaves the pace alone.
    s = window(MS);
    t = T0 + 100 * MS;
    while (send(*s, kPacket, t) == Reservation::Charged) {
    }
    ASSERT_EQ(send(*s, kPacket, t + 3 * MS), Reservation::Probe);
    const std::uint64_t pace = s->pace_ns();
    s->on_grant(100 + PROBE_BYTES, t + 4 * MS);  // everything before the probe was lost
    EXPECT_EQ(s->credit(), kWindow);
    EXPECT_EQ(s->pace_ns(), pace);
}

// A sender held up for credit probes once its mark has waited the loss timeout, then after half,
// one, two ... more, up to one every 2 s; a probe goes beyond the window by its 80 bytes, and the
// window lets no data out until the mark moves.
TEST(SendLoss, AHeldUpSenderProbesAndBacksOffUpToTheCap) {
    auto s = window(2 * MS);  // a 6 ms loss timeout
    std::uint64_t t = T0 + 100 * MS;
    while (send(*s, kPacket, t) == Reservation::Charged) {
    }
    const std::uint64_t flight = s->books().in_flight();
    std::uint64_t probes = 0;
    for (const std::uint64_t wait : {6, 3, 6, 12, 24, 48, 96, 192, 384, 768, 1536, 2000, 2000}) {
        EXPECT_EQ(s->probe_due_in_ns(t), wait * MS);
        EXPECT_EQ(send(*s, kPacket, t + wait * MS - 1), Reservation::Refused);
        EXPECT_EQ(send(*s, kPacket, t + wait * MS), Reservation::Probe) << wait;
        EXPECT_EQ(send(*s, kPacket, t + wait * MS), Reservation::Refused);  // one probe per turn
        t += wait * MS;
        ++probes;
        EXPECT_EQ(s->books().in_flight(), flight + probes * PROBE_BYTES);
        EXPECT_LT(s->credit(), kPacket);
    }
    // A grant that moves the mark starts the wait again from the loss timeout.
    s->on_grant(100 + kPacket, t + MS);
    EXPECT_EQ(s->probe_due_in_ns(t + MS), s->loss_timeout_ns());

    // Nothing in flight: nothing to probe for.
    auto idle = window(MS);
    EXPECT_FALSE(idle->probe_due_in_ns(T0 + 10'000 * MS));
}

TEST(SendLoss, AnUnboundedWindowKeepsNoAccount) {
    SendCredit s(0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(s.reserve(8192, T0).kind, Reservation::Charged);
    EXPECT_FALSE(s.probe_due_in_ns(T0 + 10'000 * MS));
    s.on_grant(1000, T0);
    EXPECT_EQ(s.credit(), 0u);
    EXPECT_EQ(s.books().charged(), 0u);
}

// A sender and a receiver on one path, in order, with a clock the test moves. The receiver's host
// takes packets one at a time and grants as the node does: one total per packet, a probe on its
// own (the total before it, then with it). Packets the path drops never reach it.
class Path {
public:
    // `counted`: what the receiver counted on the stream before this sender's books began (a
    // sender whose stream is new while the receiver's lives on).
    explicit Path(std::uint32_t w = kWindow, std::uint64_t counted = 0) : credit_(w), total_(counted) {}

    // The sender sends whatever its window lets out (a probe when one is due).
    void fill(std::function<bool()> drop = [] { return false; }) {
        for (;;) {
            const auto r = send(credit_, kPacket, now);
            if (r == Reservation::Refused) return;
            const std::uint32_t bytes = r == Reservation::Probe ? PROBE_BYTES : kPacket;
            probes_ += r == Reservation::Probe;
            if (drop()) {
                dropped_ += bytes;
            } else {
                queue_.push_back(bytes);
            }
            sent_data_ += r == Reservation::Charged;
            if (r == Reservation::Probe) return;
        }
    }
    // The receiving host takes the packet at the front.
    bool take_one() {
        if (queue_.empty()) return false;
        const std::uint32_t bytes = queue_.front();
        queue_.pop_front();
        if (bytes == PROBE_BYTES) credit_.on_grant(total_, now);
        total_ += bytes;
        credit_.on_grant(total_, now);
        return true;
    }
    // Bytes waiting at the receiver.
    std::uint64_t waiting() const {
        std::uint64_t n = 0;
        for (auto b : queue_) n += b;
        return n;
    }
    // A stretch of `ms` in which the receiver takes a packet every `every_ms` (0: takes none) and
    // the sender refills its window every millisecond.
    void run(std::uint64_t ms, std::uint64_t every_ms, std::function<bool()> drop = [] { return false; }) {
        for (std::uint64_t i = 1; i <= ms; ++i) {
            now += MS;
            if (every_ms != 0 && i % every_ms == 0) take_one();
            fill(drop);
        }
    }

    std::uint64_t now = T0 + 100 * MS;
    SendCredit credit_;
    std::uint64_t probes_ = 0;
    std::uint64_t sent_data_ = 0;
    std::uint64_t dropped_ = 0;

private:
    std::deque<std::uint32_t> queue_;
    std::uint64_t total_;
};

// A receiver slower than its sender that stops taking for longer than the loss timeout, again and
// again: however many pauses, once it takes at its own pace again what waits for it is one window
// and the probes sent during the pause, no more.
TEST(SendLoss, AWindowBoundsWhatWaitsAtAReceiverThroughAnyNumberOfPauses) {
    Path p;
    p.fill();
    p.run(200, 2);  // its own pace: a packet every 2 ms
    const std::uint64_t before = p.waiting();
    EXPECT_LE(before, kWindow);
    for (int pause = 1; pause <= 10; ++pause) {
        const std::uint64_t probes_before = p.probes_;
        p.run(1000, 0);  // stopped for a second
        const std::uint64_t probes = p.probes_ - probes_before;
        EXPECT_GT(probes, 0u);
        EXPECT_LE(p.waiting(), kWindow + probes * PROBE_BYTES) << "during pause " << pause;
        p.run(600, 2);  // its pace again: the late grants come in
        EXPECT_LE(p.waiting(), kWindow + PROBE_BYTES) << "after pause " << pause;
        EXPECT_EQ(p.credit_.books().lost(), 0u) << "nothing was lost";
    }
}

// A host that stops taking for 1.5 s, again and again (the first time before it ever took), and
// takes a packet every 5 ms in between: a few polls after each pause the loss timeout is back to a
// few polls, so lost bytes are found as soon after a pause as before one. The pauses are neither
// its pace nor a round trip.
TEST(SendLoss, PausesDoNotTeachTheLossTimeoutToWait) {
    Path p;
    p.fill();
    for (int pause = 0; pause < 8; ++pause) {
        p.run(1500, 0);
        p.run(100, 5);
        EXPECT_LE(p.credit_.loss_timeout_ns(), 50 * MS) << "after pause " << pause;
        EXPECT_LE(p.credit_.rtt_ns(), 50 * MS) << "after pause " << pause;
    }
}

// A third of what is sent for a second never arrives. Once the lost bytes hold up the sender, a probe
// proves them lost when the receiver has taken everything before it, so the window comes back and the
// stream keeps flowing, round after round.
TEST(SendLoss, LostBytesComeBackThroughAProbeAndTheWindowNeverClosesForGood) {
    Path p;
    p.fill();
    int n = 0;
    for (int round = 0; round < 20; ++round) {
        const std::uint64_t sent_before = p.sent_data_;
        // A third of what goes out in the next second is dropped on the way; the receiver takes
        // what arrives at its pace.
        p.run(1000, 1, [&] { return ++n % 3 == 0; });
        p.run(3000, 1);
        EXPECT_GT(p.sent_data_ - sent_before, 1000u) << "the stream kept flowing in round " << round;
        EXPECT_LE(p.waiting(), kWindow + PROBE_BYTES);
    }
    // What was dropped came back through proofs, never more than was dropped.
    EXPECT_GT(p.credit_.books().lost(), 0u);
    EXPECT_LE(p.credit_.books().lost(), p.dropped_);
}

// A sender whose stream is new, against a receiver that counted 5 MB on the stream before: held
// to the window it had until a probe's answer, sent at once, ties the counts; followed from then on,
// through pauses, with at most a window waiting and nothing counted lost.
TEST(SendLoss, ASenderCountingAgainFromZeroIsHeldToItsWindowThenFollowed) {
    Path p(kWindow, 5'000'000);
    p.fill();
    p.run(200, 2);
    EXPECT_TRUE(p.credit_.books().in_step());
    EXPECT_EQ(p.probes_, 1u) << "one probe, sent as soon as the first total showed the counts apart";
    EXPECT_LE(p.waiting(), kWindow + PROBE_BYTES);
    const std::uint64_t sent = p.sent_data_;
    p.run(1000, 2);
    EXPECT_GT(p.sent_data_ - sent, 400u) << "followed at the receiver's pace";
    for (int pause = 1; pause <= 3; ++pause) {
        p.run(1000, 0);
        p.run(600, 2);
        EXPECT_LE(p.waiting(), kWindow + PROBE_BYTES) << "after pause " << pause;
    }
    EXPECT_EQ(p.credit_.books().lost(), 0u);
}

// Out of step, the first probe does not wait for the loss timeout: a total past the charge makes
// it due at once, and wakes a sender waiting for credit.
TEST(SendLoss, ATotalPastTheChargeMakesAProbeDueAtOnce) {
    auto s = window(std::nullopt);  // a 1 s loss timeout
    while (send(*s, kPacket, T0) == Reservation::Charged) {
    }
    EXPECT_EQ(send(*s, kPacket, T0 + MS), Reservation::Refused);
    const auto woken = s->returned.count();
    s->on_grant(1'000'000'000, T0 + 2 * MS);
    EXPECT_NE(s->returned.count(), woken);
    EXPECT_EQ(s->probe_due_in_ns(T0 + 2 * MS), 0u);
    EXPECT_EQ(send(*s, kPacket, T0 + 2 * MS), Reservation::Probe);
    EXPECT_EQ(s->probe_due_in_ns(T0 + 2 * MS), 500 * MS) << "then the usual back-off";
}

}  // namespace
}  // namespace kiv::transport
