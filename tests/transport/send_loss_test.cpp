// Writing off the send credit that lost packets hold, on a bare stream with explicit clocks.
#include <gtest/gtest.h>

#include <memory>

#include "transport/send_loss.hpp"
#include "transport/stream_state.hpp"

namespace kiv::transport {
namespace {

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t T0 = 1'000'000 * MS;  // a monotonic reading
constexpr std::uint32_t kWindow = 65536;

// Takes send credit as a reservation does, at `t`.
void charge(const StreamState& s, std::uint32_t bytes, std::uint64_t t) {
    note_tx_attempt(s, bytes, t);
    s.tx_credit.fetch_sub(bytes);
    note_tx_charge(s, s.bytes_reserved.fetch_add(bytes), bytes, t);
}

// A windowed stream whose grant round trip was timed once at `rtt` (none: never timed); 100 bytes
// charged and acknowledged.
std::unique_ptr<StreamState> stream(std::optional<std::uint64_t> rtt) {
    auto s = std::make_unique<StreamState>(false, 1, kWindow, 1);
    if (rtt) {
        charge(*s, 100, T0);
        acknowledge_consumed(*s, 100, T0 + *rtt);
    }
    return s;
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
    for (const auto& c : cases) EXPECT_EQ(loss_timeout_ns(*stream(c.rtt)), c.timeout) << c.name;

    // Each sample moves the estimate by a quarter of the difference; only packets sent with
    // nothing outstanding ahead of them are timed.
    auto s = stream(10 * MS);
    const std::uint64_t t = T0 + 100 * MS;
    charge(*s, 100, t);           // timed
    charge(*s, 100, t + 1 * MS);  // behind it: not timed
    acknowledge_consumed(*s, 200, t + 6 * MS);
    EXPECT_EQ(s->send_loss.rtt_ns.load(), 9 * MS);  // 10 + (6 - 10) / 4
    EXPECT_EQ(loss_timeout_ns(*s), 27 * MS);
    acknowledge_consumed(*s, 300, t + 90 * MS);
    EXPECT_EQ(s->send_loss.rtt_ns.load(), 9 * MS);
    charge(*s, 100, t + 100 * MS);
    acknowledge_consumed(*s, 400, t + 133 * MS);
    EXPECT_EQ(s->send_loss.rtt_ns.load(), 15 * MS);  // 9 + (33 - 9) / 4
}

// A receiver that answers in bursts far apart (its host polls every 40 ms) makes the timeout
// outlast its pauses, whatever the round trip of the packets timed: grants of one burst are not
// samples of its pace, nor is credit that answers a write-off within 2 round trips; credit that
// comes later than that, to a sender refused meanwhile, is.
TEST(SendLoss, TheLossTimeoutOutlastsTheReceiversPace) {
    std::uint64_t t = T0 + 100 * MS, acked = 100;
    auto s = stream(MS);  // a 1 ms round trip and pace: a 3 ms timeout
    const auto grant = [&](std::uint64_t at) { acknowledge_consumed(*s, acked += 1000, at); };
    charge(*s, 3000, t);  // a backlog
    for (int poll = 0; poll < 12; ++poll) {
        for (int i = 0; i < 3; ++i) charge(*s, 1000, t);
        t += 40 * MS;
        for (int i = 0; i < 3; ++i) grant(t + i * 10'000);  // 10 µs apart
    }
    EXPECT_LT(LOSS_TIMEOUT_RTTS * s->send_loss.rtt_ns.load(), 40 * MS);  // one packet timed, at the first poll
    EXPECT_GT(s->send_loss.pace_ns.load(), 38 * MS);
    EXPECT_GT(loss_timeout_ns(*s), 76 * MS);

    struct Case {
        const char* name;
        std::uint64_t grant_after_write_off;
        bool refused;
        std::uint64_t pace;  // after the grant, from a round trip and pace of 1 ms
    };
    const Case cases[] = {
        {"a loss recovered", 2 * MS, true, MS},
        {"a slow receiver", 20 * MS, true, MS + (23 * MS - MS) / 4},  // waited 3 + 20 ms in all
        {"a sender not refused", 20 * MS, false, MS},
    };
    for (const auto& c : cases) {
        s = stream(MS);
        acked = 100;
        t = T0 + 100 * MS;
        charge(*s, 1000, t);
        note_tx_attempt(*s, kWindow, t);  // held up
        ASSERT_EQ(write_off_lost_credit(*s, t + 3 * MS), 1000u) << c.name;
        charge(*s, 1000, t + 3 * MS);
        if (c.refused) s->backpressure_events.fetch_add(1);
        grant(t + 3 * MS + c.grant_after_write_off);
        EXPECT_EQ(s->send_loss.pace_ns.load(), c.pace) << c.name;
    }
}

TEST(SendLoss, BytesOutstandingForTheLossTimeoutAreWrittenOffAndLaterGrantsStillReturnCredit) {
    auto s = stream(10 * MS);  // loss timeout 30 ms
    const std::uint64_t t = T0 + 100 * MS;
    charge(*s, 1000, t);  // lost
    charge(*s, 1000, t);  // arrives: the receiver's total covers it alone
    acknowledge_consumed(*s, 1100, t + 10 * MS);
    EXPECT_EQ(s->tx_credit.load(), kWindow - 1000);
    // The wait starts again with every grant that returns credit.
    EXPECT_EQ(write_off_due_in_ns(*s, t + 20 * MS), 20 * MS);
    EXPECT_EQ(write_off_lost_credit(*s, t + 39 * MS), 0u);
    EXPECT_EQ(write_off_lost_credit(*s, t + 40 * MS), 1000u);
    EXPECT_EQ(s->tx_credit.load(), kWindow);
    EXPECT_EQ(s->bytes_acknowledged.load(), 2100u);
    EXPECT_EQ(s->send_loss.written_off.load(), 1000u);
    EXPECT_FALSE(write_off_due_in_ns(*s, t + 40 * MS));  // nothing outstanding
    EXPECT_EQ(write_off_lost_credit(*s, t + 5000 * MS), 0u);

    // The receiver's totals never include the lost bytes; the offset makes up for them.
    charge(*s, 500, t + 50 * MS);
    acknowledge_consumed(*s, 1600, t + 60 * MS);
    EXPECT_EQ(s->tx_credit.load(), kWindow);
    EXPECT_EQ(s->bytes_acknowledged.load(), 2600u);
}

TEST(SendLoss, BytesOnlyHeldUpComeBackEarlyByNoMoreThanWasWrittenOff) {
    auto s = stream(10 * MS);
    const std::uint64_t t = T0 + 100 * MS;
    charge(*s, 1000, t);  // held up past the loss timeout, not lost
    ASSERT_EQ(write_off_lost_credit(*s, t + 30 * MS), 1000u);
    charge(*s, kWindow - 1000, t + 31 * MS);
    EXPECT_EQ(s->tx_credit.load(), 1000u);
    // Its late grant returns it a second time: 1000 more than the window is now in flight.
    acknowledge_consumed(*s, 1100, t + 40 * MS);
    EXPECT_EQ(s->tx_credit.load(), 2000u);
    // The next total plus the offset passes the charge: the offset shrinks and nothing more is owed.
    acknowledge_consumed(*s, 1100 + kWindow - 1000, t + 50 * MS);
    EXPECT_EQ(s->send_loss.written_off.load(), 0u);
    EXPECT_EQ(s->bytes_acknowledged.load(), s->bytes_reserved.load());
    EXPECT_EQ(s->tx_credit.load(), kWindow);
}

// A receiver that takes nothing (stopped, or its host not polling) gets one more window and then
// probes: each write-off with nothing returned since the last one tops the credit up to one packet
// (the size the latest packet asked for) and doubles the timeout, up to its cap.
TEST(SendLoss, WriteOffsWithoutAGrantBetweenProbeOnePacketAndBackOffUpToTheCap) {
    constexpr std::uint32_t kPacket = 1000;
    auto s = stream(MS);  // a 3 ms loss timeout; probes count from 25 ms
    std::uint64_t t = T0 + 100 * MS;
    const auto fill = [&] {
        while (s->tx_credit.load() >= kPacket) charge(*s, kPacket, t);
        note_tx_attempt(*s, kPacket, t);  // the next packet is refused
    };
    bool first = true;
    for (const std::uint64_t timeout : {3, 50, 100, 200, 400, 800, 1600, 2000, 2000}) {
        fill();
        const std::uint32_t credit = s->tx_credit.load();
        const std::uint64_t outstanding = s->bytes_reserved.load() - s->bytes_acknowledged.load();
        EXPECT_EQ(loss_timeout_ns(*s), timeout * MS);
        EXPECT_EQ(write_off_lost_credit(*s, t + timeout * MS - 1), 0u);
        EXPECT_EQ(write_off_lost_credit(*s, t + timeout * MS), first ? outstanding : kPacket - credit) << timeout;
        EXPECT_EQ(s->tx_credit.load(), first ? kWindow : kPacket);
        first = false;
        t += timeout * MS;
    }
    // A probe that finds credit for a packet already adds nothing.
    EXPECT_EQ(write_off_lost_credit(*s, t + 2000 * MS), 0u);
    EXPECT_EQ(s->tx_credit.load(), kPacket);
    t += 2000 * MS;

    // A grant alone does not end the probing: it may be a late one, for bytes written off already.
    // Grants that return as much as the write-offs released do (here the receiver took everything
    // after all, and a window more): the timeout follows the round trip again, and the next
    // write-off returns more than a probe.
    charge(*s, kPacket, t);
    acknowledge_consumed(*s, 100 + kPacket, t + 10 * MS);
    EXPECT_EQ(s->tx_credit.load(), kPacket);
    EXPECT_EQ(loss_timeout_ns(*s), 2000 * MS);
    acknowledge_consumed(*s, s->bytes_reserved.load(), t + 11 * MS);
    fill();
    acknowledge_consumed(*s, s->bytes_reserved.load(), t + 12 * MS);
    EXPECT_EQ(s->send_loss.doublings.load(), 0u);
    EXPECT_LT(loss_timeout_ns(*s), PROBE_TIMEOUT_BASE.count());
    fill();
    EXPECT_GT(write_off_lost_credit(*s, t + 100 * MS), kPacket);
}

// Credit is written off only for someone who needs it: a sender held up for lack of it, or a stream
// nobody has tried to send on for a loss timeout. A sender that still has credit sends on it.
TEST(SendLoss, OnlyCreditSomeoneNeedsIsWrittenOff) {
    struct Case {
        const char* name;
        std::uint32_t next_packet;     // what the latest attempt asked for, at the write-off's time
        std::uint64_t last_attempt;    // ms after the charge
        std::uint64_t written_off;
    };
    const Case cases[] = {
        {"a sender with credit left, still sending", 1000, 29, 0},
        {"a sender held up", kWindow, 29, 1000},
        {"nobody sending for the timeout", 1000, 0, 1000},
    };
    for (const auto& c : cases) {
        auto s = stream(10 * MS);  // loss timeout 30 ms
        const std::uint64_t t = T0 + 100 * MS;
        charge(*s, 1000, t);
        note_tx_attempt(*s, c.next_packet, t + c.last_attempt * MS);
        EXPECT_EQ(write_off_lost_credit(*s, t + 30 * MS), c.written_off) << c.name;
    }
}

TEST(SendLoss, AnUnboundedStreamKeepsNoAccount) {
    StreamState s(false, 1, 0, 1);
    note_tx_charge(s, 0, 1000, T0);
    EXPECT_FALSE(write_off_due_in_ns(s, T0 + 10'000 * MS));
    EXPECT_EQ(write_off_lost_credit(s, T0 + 10'000 * MS), 0u);
    acknowledge_consumed(s, 1000, T0);
    EXPECT_EQ(s.tx_credit.load(), 0u);
}

}  // namespace
}  // namespace kiv::transport
