#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "identity/capability/proximity.hpp"
#include "util/clock.hpp"

using namespace kiv::capability;
using namespace std::chrono_literals;

namespace {

const ProximityId kLocal = proximity_id(1);
const ProximityId kNeighbour = proximity_id(2);
const ProximityId kFar = proximity_id(3);
const SocketAddress kViaA = SocketAddress::v4({127, 0, 0, 1}, 1000);
const SocketAddress kViaB = SocketAddress::v4({127, 0, 0, 1}, 2000);

Pingwave wave(const ProximityId& origin, std::uint64_t seq, std::uint8_t ttl, std::uint8_t hops) {
    Pingwave p;
    p.origin = origin;
    p.sequence = seq;
    p.ttl = ttl;
    p.hop_count = hops;
    p.sent_at_us = kiv::clock::unix_us();
    p.capability_stamp = 0x1122334455667788ull;
    p.capability_version = 4;
    p.status = 0x5a;
    p.kind = 2;
    p.summary = CapabilitySummary{true, 3, 5, 0xee, 0xdeadbeef};
    return p;
}

}  // namespace

TEST(Pingwave, WireLayout) {
    Pingwave p = wave(proximity_id(0x0102030405060708ull), 0x1112131415161718ull, 3, 2);
    p.sent_at_us = 0x2122232425262728ull;
    const auto b = p.to_bytes();
    EXPECT_EQ(b[0], 0x08);
    EXPECT_EQ(b[7], 0x01);
    EXPECT_EQ(b[8], 0x00);
    EXPECT_EQ(b[32], 0x18);
    EXPECT_EQ(b[39], 0x11);
    EXPECT_EQ(b[40], 3);
    EXPECT_EQ(b[41], 2);
    EXPECT_EQ(b[42], 0x28);
    EXPECT_EQ(b[50], 0x88);
    EXPECT_EQ(b[58], 4);
    EXPECT_EQ(b[62], 0x5a);
    EXPECT_EQ(b[63], 2);
    EXPECT_EQ(b[64], 1);
    EXPECT_EQ(b[65], 3);
    EXPECT_EQ(b[66], 5);
    EXPECT_EQ(b[67], 0xee);
    EXPECT_EQ(b[68], 0xef);
    EXPECT_EQ(b[71], 0xde);
    EXPECT_EQ(Pingwave::from_bytes(b), p);
    EXPECT_EQ(node_id_of(p.origin), 0x0102030405060708ull);

    auto other = b;
    other[64] = 7;  // any non-zero has_gpu is true and travels on as 1
    auto read = Pingwave::from_bytes(other);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->summary.has_gpu);
    EXPECT_EQ(read->forward_copy().to_bytes()[64], 1);

    other[63] = 4;
    EXPECT_FALSE(Pingwave::from_bytes(other).has_value());
    EXPECT_FALSE(Pingwave::from_bytes(std::span(b).first(71)).has_value());
    std::array<std::uint8_t, 73> longer{};
    EXPECT_FALSE(Pingwave::from_bytes(longer).has_value());
}

TEST(Pingwave, SummaryOfALocalSet) {
    const std::pair<std::uint32_t, std::uint8_t> classes[] = {{0, 0},      {1024, 0},  {1025, 1},  {4096, 1},
                                                              {8192, 2},   {16384, 3}, {32768, 4}, {65536, 5},
                                                              {131072, 6}, {131073, 7}, {4294967295u, 7}};
    for (auto [mb, cls] : classes) EXPECT_EQ(memory_class(mb), cls) << mb;

    CapabilitySet set;
    set.hardware.memory_mb = 5000;
    set.hardware.gpu = GpuInfo{};
    set.models.resize(256);
    LocalAdvertisement adv{9, 10, 0x1ff, set};
    ProximityGraph g(kLocal, ProximityConfig{5}, adv);
    const Pingwave a = g.next_pingwave();
    const Pingwave b = g.next_pingwave();
    EXPECT_EQ(a.sequence, 1u);
    EXPECT_EQ(b.sequence, 2u);
    EXPECT_EQ(a.origin, kLocal);
    EXPECT_EQ(a.ttl, 5);
    EXPECT_EQ(a.hop_count, 0);
    EXPECT_EQ(a.capability_stamp, 9u);
    EXPECT_EQ(a.capability_version, 10u);
    EXPECT_EQ(a.status, 0xff);
    EXPECT_EQ(a.kind, 0);
    EXPECT_EQ(a.summary, (CapabilitySummary{true, 0, 2, 0, 0}));
    EXPECT_NEAR(static_cast<double>(a.sent_at_us), static_cast<double>(kiv::clock::unix_us()), 60e6);
    EXPECT_EQ(g.counters().pingwaves_built, 2u);

    ProximityGraph bare(kLocal, ProximityConfig{});
    const Pingwave c = bare.next_pingwave();
    EXPECT_EQ(c.ttl, 3);
    EXPECT_EQ(c.summary, CapabilitySummary{});
    EXPECT_EQ(c.capability_version, 0u);
}

TEST(ProximityGraph, ForwardingRules) {
    ProximityGraph g(kLocal, ProximityConfig{});

    EXPECT_FALSE(g.on_pingwave_from(wave(kLocal, 1, 3, 0), kNeighbour, kViaA).has_value());
    EXPECT_EQ(g.counters().received, 1u);
    EXPECT_EQ(g.node_count(), 0u);
    EXPECT_EQ(g.edge_count(), 0u);

    const Pingwave p = wave(kFar, 1, 3, 2);
    const auto fwd = g.on_pingwave_from(p, kNeighbour, kViaA);
    ASSERT_TRUE(fwd.has_value());
    EXPECT_EQ(fwd->ttl, 2);
    EXPECT_EQ(fwd->hop_count, 3);
    Pingwave expected = p;
    expected.ttl = 2;
    expected.hop_count = 3;
    EXPECT_EQ(fwd->to_bytes(), expected.to_bytes());
    EXPECT_EQ(g.node(kFar)->hop_count, 3);

    EXPECT_FALSE(g.on_pingwave_from(p, kNeighbour, kViaB).has_value());  // a repeat
    EXPECT_EQ(g.counters().duplicates, 1u);
    EXPECT_EQ(g.node(kFar)->via, kViaA);

    EXPECT_FALSE(g.on_pingwave_from(wave(kFar, 2, 0, 2), kNeighbour, kViaA).has_value());  // ttl used up
    EXPECT_EQ(g.node(kFar)->last_sequence, 2u);

    const auto sat = g.on_pingwave_from(wave(proximity_id(9), 1, 1, 255), kNeighbour, kViaA);
    ASSERT_TRUE(sat.has_value());
    EXPECT_EQ(sat->hop_count, 255);
    EXPECT_EQ(g.node(proximity_id(9))->hop_count, 255);

    const auto c = g.counters();
    EXPECT_EQ(c.received, 5u);
    EXPECT_EQ(c.forwarded, 2u);
    EXPECT_EQ(c.nodes_discovered, 2u);
}

TEST(ProximityGraph, NodeRecordFollowsTheBestPath) {
    ProximityGraph g(kLocal, ProximityConfig{});
    g.on_pingwave_from(wave(kFar, 5, 3, 1), kNeighbour, kViaA);
    const auto first = *g.node(kFar);
    EXPECT_EQ(first.hop_count, 2);
    EXPECT_EQ(first.status, 0x5a);

    Pingwave longer = wave(kFar, 9, 3, 4);
    longer.sent_at_us = 0;  // would give a huge latency if it were taken
    longer.status = 1;
    std::this_thread::sleep_for(2ms);
    g.on_pingwave_from(longer, kNeighbour, kViaB);
    auto n = *g.node(kFar);
    EXPECT_EQ(n.hop_count, 2);
    EXPECT_EQ(n.via, kViaA);
    EXPECT_EQ(n.latency_us, first.latency_us);
    EXPECT_EQ(n.last_sequence, 9u);
    EXPECT_GT(n.last_seen_ns, first.last_seen_ns);
    EXPECT_EQ(n.status, 1);  // status and kind always follow the latest

    Pingwave older_seq = wave(kFar, 7, 3, 1);  // equal hops: newer path wins, sequence stays highest
    older_seq.sent_at_us = kiv::clock::unix_us() + 10'000'000;  // from the future: latency 0
    g.on_pingwave_from(older_seq, kNeighbour, kViaB);
    n = *g.node(kFar);
    EXPECT_EQ(n.via, kViaB);
    EXPECT_EQ(n.latency_us, 0u);
    EXPECT_EQ(n.last_sequence, 9u);
}

TEST(ProximityGraph, NewerCapabilityVersionEmptiesTheCache) {
    ProximityGraph g(kLocal, ProximityConfig{});
    g.on_pingwave_from(wave(kFar, 1, 3, 0), kNeighbour, kViaA);
    EXPECT_FALSE(g.set_cached_capabilities(proximity_id(77), CapabilitySet{}));
    ASSERT_TRUE(g.set_cached_capabilities(kFar, CapabilitySet{}));

    Pingwave same = wave(kFar, 2, 3, 0);  // version 4 again, other stamp and summary
    same.capability_stamp = 1;
    same.summary = CapabilitySummary{};
    g.on_pingwave_from(same, kNeighbour, kViaA);
    auto n = *g.node(kFar);
    EXPECT_TRUE(n.cached_capabilities.has_value());
    EXPECT_EQ(n.capability_stamp, 0x1122334455667788ull);
    EXPECT_EQ(n.summary, (CapabilitySummary{true, 3, 5, 0xee, 0xdeadbeef}));

    Pingwave newer = same;
    newer.sequence = 3;
    newer.capability_version = 5;
    g.on_pingwave_from(newer, kNeighbour, kViaA);
    n = *g.node(kFar);
    EXPECT_FALSE(n.cached_capabilities.has_value());
    EXPECT_EQ(n.capability_version, 5u);
    EXPECT_EQ(n.capability_stamp, 1u);
    EXPECT_EQ(n.summary, CapabilitySummary{});
}

TEST(ProximityGraph, Edges) {
    ProximityGraph g(kLocal, ProximityConfig{});
    // A neighbour's own pingwave touches only the direct edge, refreshed at most once a second.
    const std::uint64_t first_heard = kiv::clock::mono_ns();
    g.on_pingwave_from(wave(kNeighbour, 1, 3, 0), kNeighbour, kViaA);
    EXPECT_EQ(g.edge_count(), 1u);
    const auto direct = g.edge(kLocal, kNeighbour);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->latency_us, 0u);
    EXPECT_EQ(direct->weight, 1.0f);
    g.on_pingwave_from(wave(kNeighbour, 2, 3, 0), kNeighbour, kViaA);
    if (kiv::clock::mono_ns() - first_heard < 1'000'000'000) {  // not when held up for that second
        EXPECT_EQ(g.edge(kLocal, kNeighbour)->last_updated_ns, direct->last_updated_ns);
    }

    // A relayed pingwave also records the whole travel time on the last hop's edge.
    Pingwave far = wave(kFar, 1, 3, 1);
    far.sent_at_us = kiv::clock::unix_us() - 5000;
    g.on_pingwave_from(far, kNeighbour, kViaA);
    const auto path = g.edge(kNeighbour, kFar);
    ASSERT_TRUE(path.has_value());
    EXPECT_GE(path->latency_us, 5000u);

    g.insert_or_update_edge(kFar, kNeighbour, 800);
    g.insert_or_update_edge(kFar, kNeighbour, 1600);
    EXPECT_EQ(g.edge(kFar, kNeighbour)->latency_us, 900u);
    g.insert_or_update_edge(kFar, kNeighbour, 0);  // refresh only
    EXPECT_EQ(g.edge(kFar, kNeighbour)->latency_us, 900u);

    // Ages far apart, so a loaded machine cannot blur which edges are old.
    std::this_thread::sleep_for(300ms);
    const std::uint64_t refreshed = kiv::clock::mono_ns();
    g.insert_or_update_edge(kLocal, kFar, 1);
    g.prune_edges(1h);
    EXPECT_EQ(g.edge_count(), 4u);
    g.prune_edges(150ms);
    EXPECT_FALSE(g.edge(kLocal, kNeighbour).has_value());
    EXPECT_FALSE(g.edge(kNeighbour, kFar).has_value());
    EXPECT_FALSE(g.edge(kFar, kNeighbour).has_value());
    // The fresh edge stays, unless this thread was held up past its 150 ms before the prune.
    if (kiv::clock::mono_ns() - refreshed < 150'000'000) {
        EXPECT_EQ(g.edge_count(), 1u);
        EXPECT_TRUE(g.edge(kLocal, kFar).has_value());
    }
}

TEST(ProximityGraph, SweepsOfSeenRecordsAndNodes) {
    ProximityGraph g(kLocal, ProximityConfig{});
    const Pingwave p = wave(kFar, 1, 3, 1);
    g.on_pingwave_from(p, kNeighbour, kViaA);
    g.on_pingwave_from(wave(kNeighbour, 1, 3, 0), kNeighbour, kViaA);
    EXPECT_EQ(g.seen_count(), 2u);
    EXPECT_EQ(g.prune_seen(1h), 0u);
    std::this_thread::sleep_for(3ms);
    EXPECT_EQ(g.prune_seen(1ms), 2u);
    EXPECT_EQ(g.seen_count(), 0u);
    // Once its record is swept, the same pingwave counts as new again.
    EXPECT_TRUE(g.on_pingwave_from(p, kNeighbour, kViaA).has_value());

    EXPECT_EQ(g.node_count(), 2u);
    EXPECT_TRUE(g.remove_node(kFar));
    EXPECT_FALSE(g.remove_node(kFar));
    EXPECT_FALSE(g.node(kFar).has_value());
    EXPECT_FALSE(g.edge(kNeighbour, kFar).has_value());
    EXPECT_TRUE(g.edge(kLocal, kNeighbour).has_value());
    EXPECT_EQ(g.node_count(), 1u);
}

// Forged pingwaves from ever new origins cannot grow the graph: each map has a cap past which the
// entry refreshed longest ago goes, and ageing takes only entries older than its cutoff.
TEST(ProximityGraph, CapsDropTheLeastRecentlyRefreshedFirst) {
    ProximityConfig cfg;
    cfg.max_nodes = 3;
    cfg.max_edges = 4;
    cfg.max_seen = 5;
    ProximityGraph g(kLocal, cfg);
    auto id = [](std::uint64_t n) { return proximity_id(n); };
    auto feed = [&](std::uint64_t origin, std::uint64_t seq) {
        std::optional<ProximityId> evicted;
        g.on_pingwave_from(wave(id(origin), seq, 0, 1), kNeighbour, kViaA, &evicted);
        return evicted;
    };
    for (std::uint64_t n = 10; n <= 12; ++n) EXPECT_FALSE(feed(n, 1));
    EXPECT_EQ(g.edge_count(), 4u);  // the direct edge and one path edge per origin
    std::this_thread::sleep_for(2ms);
    const std::uint64_t cut = kiv::clock::mono_ns();
    EXPECT_FALSE(feed(10, 2));  // 10 is heard from again: 11 is now the least recently seen
    EXPECT_EQ(feed(13, 1), id(11));
    EXPECT_FALSE(g.node(id(11)));
    EXPECT_FALSE(g.edge(kNeighbour, id(11)));
    EXPECT_EQ(g.node_count(), 3u);

    // Five seen records are held: a sixth pushes out the first, which then counts as new again.
    EXPECT_EQ(g.seen_count(), 5u);
    feed(13, 2);
    const auto dup_before = g.counters().duplicates;
    feed(10, 1);
    EXPECT_EQ(g.counters().duplicates, dup_before);
    EXPECT_EQ(g.seen_count(), 5u);

    // The direct edge, never refreshed within its second, is the oldest edge.
    g.insert_or_update_edge(kFar, kLocal, 1);
    EXPECT_EQ(g.edge_count(), 4u);
    EXPECT_FALSE(g.edge(kLocal, kNeighbour));
    EXPECT_EQ(g.counters().evicted, 4u);  // a node, two seen records, an edge

    EXPECT_EQ(g.remove_nodes_seen_before(cut), 1u);  // 12; 10 and 13 were heard from after the cut
    EXPECT_TRUE(g.node(id(10)));
    EXPECT_EQ(g.remove_nodes_seen_before(kiv::clock::mono_ns() + 1), 2u);
    EXPECT_EQ(g.node_count(), 0u);
    EXPECT_EQ(g.edge_count(), 1u);  // only the edge between two nodes the graph never knew
}
