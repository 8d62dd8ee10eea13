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
    EXPECT_EQ(loss_timeout_ns(*s), 27 * MS);  // 10 + (6 - 10) / 4 = 9
    acknowledge_consumed(*s, 300, t + 90 * MS);
    EXPECT_EQ(loss_timeout_ns(*s), 27 * MS);
    charge(*s, 100, t + 100 * MS);
    acknowledge_consumed(*s, 400, t + 133 * MS);
    EXPECT_EQ(loss_timeout_ns(*s), 45 * MS);  // 9 + (33 - 9) / 4 = 15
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

TEST(SendLoss, WriteOffsWithoutAGrantBetweenDoubleTheTimeoutUpToItsCap) {
    auto s = stream(10 * MS);
    std::uint64_t t = T0 + 100 * MS;
    for (const std::uint64_t timeout : {30, 60, 120, 240, 480, 960, 1920, 2000, 2000}) {
        charge(*s, 1000, t);
        EXPECT_EQ(loss_timeout_ns(*s), timeout * MS);
        EXPECT_EQ(write_off_lost_credit(*s, t + timeout * MS - 1), 0u);
        EXPECT_EQ(write_off_lost_credit(*s, t + timeout * MS), 1000u);
        t += timeout * MS;
    }
    charge(*s, 1000, t);
    acknowledge_consumed(*s, 1100, t + 10 * MS);  // a grant that returns credit resets it
    EXPECT_EQ(loss_timeout_ns(*s), 30 * MS);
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
