#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "transport/routing_table.hpp"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using Clock = RoutingTable::Clock;

const Clock::time_point RT0 = Clock::time_point{} + 1000s;

SocketAddr hop(int i) { return *SocketAddr::parse("127.0.0.1:" + std::to_string(9000 + i)); }

TEST(RoutingTable, MetricsDecideWhichNextHopStays) {
    RoutingTable t(1);
    struct Step {
        int hop;
        int metric;  // 0: add_route
        int want_hop;
        std::uint16_t want_metric;
        bool refreshed;
    };
    const Step steps[] = {
        {1, 5, 1, 5, true},
        {2, 5, 1, 5, false},  // equal through another hop: the older route stays, unconfirmed
        {1, 7, 1, 5, true},   // its own next hop confirms it, whatever metric it advertises
        {3, 4, 3, 4, true},   // better: replaces
        {4, 9, 3, 4, false},  // worse: stays, unconfirmed
        {5, 0, 5, 1, true},   // add_route overwrites
        {6, 1, 5, 1, false},
    };
    auto last_update = RT0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        const auto now = RT0 + std::chrono::seconds(i);
        if (s.metric == 0) {
            t.add_route_at(42, hop(s.hop), now);
        } else {
            t.add_route_with_metric_at(42, hop(s.hop), static_cast<std::uint16_t>(s.metric), now);
        }
        if (s.refreshed) last_update = now;
        const auto r = t.route(42);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->next_hop, hop(s.want_hop)) << "step " << i;
        EXPECT_EQ(r->metric, s.want_metric) << "step " << i;
        EXPECT_TRUE(r->active);
        EXPECT_EQ(r->updated, last_update) << "step " << i;
    }
    EXPECT_FALSE(t.lookup(43));
}

TEST(RoutingTable, AFullTableLearnsNoNewDestination) {
    RoutingTable t(1);
    for (std::uint64_t d = 0; d < RoutingTable::MAX_LEARNED_ROUTES; ++d) t.add_route_with_metric_at(d, hop(1), 5, RT0);
    t.add_route_with_metric_at(RoutingTable::MAX_LEARNED_ROUTES, hop(2), 2, RT0);
    EXPECT_FALSE(t.route(RoutingTable::MAX_LEARNED_ROUTES));
    t.add_route_with_metric_at(7, hop(2), 2, RT0 + 1s);  // a known destination still takes a better route
    EXPECT_EQ(t.route(7)->next_hop, hop(2));
    t.add_route_at(RoutingTable::MAX_LEARNED_ROUTES + 1, hop(3), RT0);  // and a direct route goes in
    EXPECT_TRUE(t.route(RoutingTable::MAX_LEARNED_ROUTES + 1));
}

TEST(RoutingTable, LookupHonoursTheMaximumAge) {
    RoutingTable t(1);
    t.add_route_at(5, hop(1), RT0);
    EXPECT_EQ(t.max_route_age(), RoutingTable::NO_AGE_LIMIT);
    EXPECT_EQ(t.lookup_at(5, RT0 + 1'000'000h), hop(1));  // no limit: never stale
    EXPECT_EQ(t.lookup(5), hop(1));

    t.set_max_route_age(std::chrono::nanoseconds(90s).count());
    EXPECT_EQ(t.lookup_at(5, RT0 + 90s), hop(1));
    EXPECT_FALSE(t.lookup_at(5, RT0 + 90s + 1ns));
    EXPECT_EQ(t.lookup_at(5, RT0 - 1h), hop(1));  // updated ahead of now: fresh
}

TEST(RoutingTable, AgeingSnapshotAndConditionalRemoval) {
    RoutingTable t(1);
    t.add_route_at(1, hop(1), RT0);               // exactly at the limit: kept
    t.add_route_at(2, hop(2), RT0 - 1ns);         // just over: removed
    t.add_route_at(3, hop(3), RT0 + 90s + 1h);    // dated ahead: kept
    const std::uint64_t limit = std::chrono::nanoseconds(90s).count();
    EXPECT_EQ(t.remove_older_than_at(limit, RT0 + 90s), 1u);
    auto snap = t.snapshot();
    ASSERT_EQ(snap.size(), 2u);
    for (const auto& [d, e] : snap) EXPECT_EQ(e.next_hop, hop(static_cast<int>(d)));

    EXPECT_FALSE(t.remove_if_next_hop(1, hop(3)));
    EXPECT_FALSE(t.remove_if_next_hop(77, hop(1)));
    EXPECT_TRUE(t.remove_if_next_hop(1, hop(1)));
    EXPECT_FALSE(t.route(1));
}

// The test and the removal happen under one lock: a route that moved to another next hop in the
// meantime is never removed.
TEST(RoutingTable, ConditionalRemovalNeverTakesARouteThatMoved) {
    RoutingTable t(1);
    std::atomic<bool> done{false};
    std::vector<std::thread> removers;
    for (int i = 0; i < 2; ++i) {
        removers.emplace_back([&] {
            for (unsigned n = 1; !done.load(); ++n) {
                t.remove_if_next_hop(9, hop(1));
                // The strikes stay frequent, but on a few busy cores the thread that moves the
                // route gets the lock and the processor too (without this it could spin for minutes).
                if (n % 16 == 0) std::this_thread::yield();
            }
        });
    }
    int lost = 0;
    for (int i = 0; i < 20000 && lost == 0; ++i) {
        t.add_route(9, hop(1));
        t.add_route(9, hop(2));
        std::this_thread::yield();  // give a remover that saw hop 1 the chance to strike
        const auto r = t.route(9);  // only this thread moves the route away from hop 2
        if (!r || r->next_hop != hop(2)) ++lost;
    }
    done = true;
    for (auto& r : removers) r.join();
    EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace kiv::transport
