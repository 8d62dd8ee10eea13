// A windowed stream over a link that loses and reorders a little, into a host that polls slowly
// and pauses again and again. A loss is covered by the next packet the host takes, but when every
// byte in flight is lost, nothing comes back until a probe, which waits for the loss timeout; a
// pause must not teach that timeout to wait as long as the pause did, or the losses after it hold
// the stream still for seconds while the host polls.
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

// What the host saw in one phase, and when the link came back from the phase's cut.
struct Phase {
    std::vector<Poll> polls;
    Clock::time_point healed{};
};

// The longest time the host polled and got nothing: from the first empty poll of a run (or the heal
// of the cut, as the cut held the stream still by design) to the poll that took something again (or
// the last poll), less the time in it that a loaded machine ran none of this process's threads (a
// host thread that was not scheduled is no stall), up to a quarter of the run: a stream held still
// 1.5 s fails however much the witness claims.
Clock::duration longest_empty_run(const Phase& phase, const kiv::test::StallWitness& stalls) {
    const auto& polls = phase.polls;
    Clock::duration longest{};
    bool empty = false;
    Clock::time_point empty_since{};
    auto run_ends = [&](Clock::time_point at) {
        const auto from = at > phase.healed ? std::max(empty_since, phase.healed) : empty_since;
        longest = std::max(longest, at - from - stalls.within(from, at));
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
// sender times for the round trip waits one out too. The relay holds 5 % of the datagrams each way
// behind the next 1..3 and loses 2 % of the data; and half a second into each phase it loses all
// of the data for 50 ms, so that every byte in flight is lost (scattered losses are covered by the
// packets taken after them). Healthy, a window of lost bytes costs a loss timeout of a few polls
// after the link is back: the host meets at most about 100 ms of empty polls. A loss timeout that
// learned the pauses costs seconds.
TEST(PausingHostOnALossyLink, LossesAfterAPauseNeverHoldTheStreamStillForASecond) {
    constexpr int kPhases = 4;
    constexpr auto kPause = 1500ms;
    constexpr auto kPolling = 3s;
    constexpr auto kStall = 1s;  // 10x what a window of lost bytes costs a healthy stream
    constexpr auto kCutAt = 500ms;
    constexpr auto kCut = 50ms;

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

    std::vector<Phase> phases(kPhases);
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (Phase& phase : phases) {
            std::this_thread::sleep_for(kPause);
            const auto start = Clock::now();
            bool cut = false;
            for (const auto end = start + kPolling; Clock::now() < end;) {
                if (!cut && Clock::now() >= start + kCutAt) {
                    p.relay->cut(FaultRelay::AtoB);
                    cut = true;
                } else if (cut && phase.healed == Clock::time_point{} && Clock::now() >= start + kCutAt + kCut) {
                    p.relay->heal(FaultRelay::AtoB);
                    phase.healed = Clock::now();
                }
                const auto took = p.b->poll_shard_now(0, 8).events.size();
                phase.polls.push_back({Clock::now(), took});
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
        const Phase& phase = phases[static_cast<std::size_t>(i)];
        const auto& polls = phase.polls;
        std::size_t took = 0;
        for (const Poll& q : polls) took += q.took;
        EXPECT_GT(took, 0u) << "after pause " << i + 1;
        const auto stall = longest_empty_run(phase, stalls);
        EXPECT_LT(stall, kStall)
            << "after pause " << i + 1 << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()
            << " ms of empty polls; the host took " << took << " events in " << polls.size() << " polls";
    }
}

}  // namespace
}  // namespace kiv::mesh
