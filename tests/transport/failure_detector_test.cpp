#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/failure_detector.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using Clock = FailureDetector::Clock;

const Clock::time_point T0 = Clock::time_point{} + 1000s;
const SocketAddr A1 = *SocketAddr::parse("127.0.0.1:7001");
const SocketAddr A2 = *SocketAddr::parse("127.0.0.1:7002");

// Records the callbacks' calls.
struct Calls {
    std::vector<std::uint64_t> failed, recovered;
    void install(FailureDetector& d) {
        d.set_on_failure(std::make_shared<const std::function<void(std::uint64_t)>>(
            [this](std::uint64_t n) { failed.push_back(n); }));
        d.set_on_recovery(std::make_shared<const std::function<void(std::uint64_t)>>(
            [this](std::uint64_t n) { recovered.push_back(n); }));
    }
};

TEST(FailureDetector, SilenceAgainstTheTimeout) {
    struct Case {
        std::chrono::nanoseconds timeout;
        std::chrono::nanoseconds silence;
        std::uint32_t missed;
        NodeStatus status;
    };
    constexpr std::uint32_t kMax = 0xFFFFFFFF;
    const Case cases[] = {
        {30s, 30s, 0, NodeStatus::Healthy},  // not strictly greater: untouched
        {30s, 30s + 1ns, 1, NodeStatus::Healthy},
        {30s, 59'900ms, 1, NodeStatus::Healthy},
        {30s, 60s, 2, NodeStatus::Suspect},
        {30s, 89'999ms, 2, NodeStatus::Suspect},
        {30s, 90s, 3, NodeStatus::Failed},
        {30s, 200s, 6, NodeStatus::Failed},  // straight from healthy
        {30s, -5s, 0, NodeStatus::Healthy},  // heard "in the future": no silence
        {0ns, 5ns, 5, NodeStatus::Failed},   // a zero time-out counts as 1 ns
        // 2^32 + 1 missed intervals: saturates instead of wrapping to 1 (which would stay healthy).
        {1ns, std::chrono::nanoseconds((std::int64_t{1} << 32) + 1), kMax, NodeStatus::Failed},
    };
    for (const auto& c : cases) {
        FailureDetector d({c.timeout, 60s, 3, 2});
        Calls calls;
        calls.install(d);
        d.heartbeat_at(7, A1, T0);
        d.check_all_at(T0 + c.silence);
        const auto s = d.state(7);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->missed, c.missed) << c.silence.count();
        EXPECT_EQ(s->status, c.status) << c.silence.count();
        const bool failed = c.status == NodeStatus::Failed;
        EXPECT_EQ(d.failures(), failed ? 1u : 0u);
        EXPECT_EQ(calls.failed, failed ? std::vector<std::uint64_t>{7} : std::vector<std::uint64_t>{});
        EXPECT_EQ(d.failed_nodes(), failed ? std::vector<std::uint64_t>{7} : std::vector<std::uint64_t>{});
    }
}

TEST(FailureDetector, FailureReportedOnceAndRecoveryCountedOnce) {
    FailureDetector d({30s, 60s, 3, 2});
    Calls calls;
    calls.install(d);
    d.heartbeat_at(1, A1, T0);
    d.heartbeat_at(1, A2, T0 + 1s);  // another address: the first one stays
    EXPECT_EQ(d.state(1)->address, A1);
    EXPECT_EQ(d.state(1)->heartbeat_count, 2u);
    EXPECT_EQ(d.state(1)->first_seen, T0);

    d.check_all_at(T0 + 61s);
    EXPECT_EQ(d.state(1)->status, NodeStatus::Suspect);
    d.check_all_at(T0 + 91s);
    d.check_all_at(T0 + 120s);  // still failed: not reported again
    EXPECT_EQ(calls.failed, std::vector<std::uint64_t>{1});
    EXPECT_EQ(d.failures(), 1u);

    d.heartbeat_at(1, A2, T0 + 121s);
    EXPECT_EQ(d.state(1)->status, NodeStatus::Healthy);
    EXPECT_EQ(d.state(1)->missed, 0u);
    EXPECT_EQ(d.recoveries(), 1u);
    EXPECT_EQ(calls.recovered, std::vector<std::uint64_t>{1});
    d.heartbeat_at(1, A2, T0 + 122s);  // healthy already: no second recovery
    EXPECT_EQ(d.recoveries(), 1u);

    // Suspect stays suspect until the next heartbeat, not until the next check.
    d.check_all_at(T0 + 122s + 61s);
    d.check_all_at(T0 + 122s + 62s);
    EXPECT_EQ(d.state(1)->status, NodeStatus::Suspect);
}

TEST(FailureDetector, WithoutCallbacksOnlyCounts) {
    FailureDetector d({1s, 60s, 3, 2});
    d.heartbeat_at(1, A1, T0);
    d.heartbeat_at(2, A2, T0);
    EXPECT_FALSE(d.any_failed());
    d.check_all_at(T0 + 10s);
    EXPECT_EQ(d.failures(), 2u);
    EXPECT_TRUE(d.is_failed(1) && d.is_failed(2));
    d.heartbeat_at(2, A2, T0 + 10s);
    EXPECT_EQ(d.recoveries(), 1u);
    EXPECT_TRUE(d.is_failed(1));
    EXPECT_FALSE(d.is_failed(2));
    d.remove(1);
    d.remove(99);  // unknown: nothing
    EXPECT_EQ(d.failed_nodes(), std::vector<std::uint64_t>{});
    EXPECT_EQ(d.size(), 1u);
    EXPECT_FALSE(d.any_failed());  // the count follows recoveries and removals
}

// Callbacks run with no lock held: they may call back in. A heartbeat from a node that failed in
// the same check, arriving before that node's callback, makes its failure report moot.
TEST(FailureDetector, CallbacksMayReenterAndARecoveryBeforeTheReportCancelsIt) {
    auto d = FailureDetector::with_config({1s, 60s, 3, 2});
    std::vector<std::uint64_t> failed, recovered;
    d->set_on_failure(std::make_shared<const std::function<void(std::uint64_t)>>([&](std::uint64_t n) {
        failed.push_back(n);
        // The other node of the pair speaks up before its own report.
        d->heartbeat_at(n == 1 ? 2 : 1, A2, T0 + 11s);
        (void)d->failed_nodes();
        d->remove(n);
    }));
    d->set_on_recovery(std::make_shared<const std::function<void(std::uint64_t)>>([&](std::uint64_t n) {
        recovered.push_back(n);
        EXPECT_EQ(d->state(n)->status, NodeStatus::Healthy);
    }));
    d->heartbeat_at(1, A1, T0);
    d->heartbeat_at(2, A1, T0);
    d->check_all_at(T0 + 10s);
    ASSERT_EQ(failed.size(), 1u);
    const std::uint64_t other = failed[0] == 1 ? 2 : 1;
    EXPECT_EQ(recovered, std::vector<std::uint64_t>{other});
    EXPECT_EQ(d->failures(), 2u);  // both turned failed in the check
    EXPECT_FALSE(d->state(failed[0]));
    EXPECT_EQ(d->state(other)->status, NodeStatus::Healthy);
}

// A callback that throws for one node does not cost the others their report: every node failed in
// the check is reported, and the throw comes out after the last.
TEST(FailureDetector, AThrowingReportStopsNoOtherReport) {
    FailureDetector d({1s, 60s, 3, 2});
    std::vector<std::uint64_t> failed;
    d.set_on_failure(std::make_shared<const std::function<void(std::uint64_t)>>([&](std::uint64_t n) {
        failed.push_back(n);
        if (failed.size() == 1) throw std::runtime_error("first report");
    }));
    for (std::uint64_t n : {1, 2, 3}) d.heartbeat_at(n, A1, T0);
    EXPECT_THROW(d.check_all_at(T0 + 10s), std::runtime_error);
    EXPECT_EQ(failed.size(), 3u);
    d.check_all_at(T0 + 11s);
    EXPECT_EQ(failed.size(), 3u) << "reported once";
}

}  // namespace
}  // namespace kiv::transport
