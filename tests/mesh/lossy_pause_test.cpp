// A windowed stream over a link that loses and reorders a little, into a host that polls slowly
// and pauses again and again. Lost bytes hold the window until a probe proves them lost, and the
// probe waits for the loss timeout; a pause must not teach that timeout to wait as long as the
// pause did, or the losses after it hold the stream still for seconds while the host polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mesh/node.hpp"
#include "support/relayed_pair.hpp"
#include "support/stall_witness.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::FaultRelay;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLossyEvent = 1000;
constexpr std::size_t kLossyPerPacket = kMaxFramedPayload / (kLossyEvent + 4);
constexpr std::uint64_t kStream = 4;  // shard 0

std::vector<Bytes> lossy_packet(int first) { return kiv::test::numbered_events(first, kLossyPerPacket, kLossyEvent); }

// One poll of the host: when, and how many events it took.
struct Poll {
    Clock::time_point at;
    std::size_t took = 0;
};

// The longest time the host polled and got nothing: from the first empty poll of a run to the poll
// that took something again (or the last poll), less the time in it that a loaded machine ran none
// of this process's threads (a host thread that was not scheduled is no stall), up to a quarter of
// the run: a stream held still 1.5 s fails however much the witness claims.
Clock::duration longest_empty_run(const std::vector<Poll>& polls, const kiv::test::StallWitness& stalls) {
    Clock::duration longest{};
    bool empty = false;
    Clock::time_point empty_since{};
    auto run_ends = [&](Clock::time_point at) {
        longest = std::max(longest, at - empty_since - stalls.within(empty_since, at));
    };
    for (const Poll& p : polls) {
        if (p.took == 0) {
            if (!empty) empty_since = p.at;
            empty = true;
            continue;
        }
        if (empty) run_ends(p.at);
        empty = false;
    }
    if (empty) run_ends(polls.back().at);
    return longest;
}

// The sender keeps its window full from the start; the host pauses 1.5 s, then polls 8 events every
// 5 ms for 3 s, four times. The first pause comes before it ever polls, so the first packet the
// sender times for the round trip waits one out too. The relay holds 5 % of the
// datagrams each way behind the next 1..3 and loses 2 % of the data, enough for lost bytes to fill
// the window in every phase. Healthy, a window of lost bytes costs a loss timeout of a few polls:
// the host meets at most about 100 ms of empty polls. A loss timeout that learned the pauses costs
// seconds.
TEST(PausingHostOnALossyLink, LossesAfterAPauseNeverHoldTheStreamStillForASecond) {
    constexpr int kPhases = 4;
    constexpr auto kPause = 1500ms;
    constexpr auto kPolling = 3s;
    constexpr auto kStall = 1s;  // 10x what a window of lost bytes costs a healthy stream

    kiv::test::StallWitness stalls;
    kiv::test::RelayedPair p;
    const auto h = p.a->open_stream(p.b->node_id, kStream, StreamConfig{});
    ASSERT_TRUE(h);
    FaultRelay::Faults data, grants;
    data.drop = 0.02;
    data.reorder = grants.reorder = 0.05;
    data.reorder_behind = grants.reorder_behind = 3;
    p.relay->set(FaultRelay::AtoB, data);
    p.relay->set(FaultRelay::BtoA, grants);

    std::vector<std::vector<Poll>> phases(kPhases);
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (auto& polls : phases) {
            std::this_thread::sleep_for(kPause);
            for (const auto end = Clock::now() + kPolling; Clock::now() < end;) {
                const auto took = p.b->poll_shard_now(0, 8).events.size();
                polls.push_back({Clock::now(), took});
                std::this_thread::sleep_for(5ms);
            }
        }
        done = true;
    });
    int next = 0;
    while (!done) {
        if (p.f.run(p.a->send_with_retry(*h, lossy_packet(next), 2))) next += static_cast<int>(kLossyPerPacket);
    }
    host.join();
    stalls.stop();

    EXPECT_GT(p.relay->counters(FaultRelay::AtoB).dropped, 0u);
    for (int i = 0; i < kPhases; ++i) {
        const auto& polls = phases[static_cast<std::size_t>(i)];
        std::size_t took = 0;
        for (const Poll& q : polls) took += q.took;
        EXPECT_GT(took, 0u) << "after pause " << i + 1;
        const auto stall = longest_empty_run(polls, stalls);
        EXPECT_LT(stall, kStall)
            << "after pause " << i + 1 << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()
            << " ms of empty polls; the host took " << took << " events in " << polls.size() << " polls";
    }
}

}  // namespace
}  // namespace kiv::mesh
