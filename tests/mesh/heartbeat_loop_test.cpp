// The heartbeat loop: one tick at a time against chosen clocks, then the running loop detecting
// failures, rerouting and recovering through the fault relay and across processes.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "identity/capability/index.hpp"
#include "mesh/auth_guard.hpp"
#include "mesh/heartbeat_loop.hpp"
#include "mesh/node.hpp"
#include "mesh/reroute.hpp"
#include "mesh/routing_header.hpp"
#include "mesh/subscriber_roster.hpp"
#include "runtime/time.hpp"
#include "runtime/wait.hpp"
#include "support/child_node.hpp"
#include "support/failing_alloc.hpp"
#include "support/fault_relay.hpp"
#include "support/flood.hpp"
#include "support/mesh_fixture.hpp"
#include "support/process_memory.hpp"
#include "support/sanitized.hpp"
#include "support/stall_witness.hpp"
#include "support.hpp"
#include "transport/failure_detector.hpp"
#include "transport/packet.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::live_announcement;
using kiv::test::MeshFixture;
using kiv::test::wait_until;
using transport::NodeStatus;

constexpr auto kT = 100ms;  // session time-out of the tick tests

// Lets only heartbeats (80 bytes, the heartbeat flag set) into the UDP socket `fd`: a classic BPF
// filter, which sees each datagram from its UDP header on.
bool admit_heartbeats_only(int fd) {
    constexpr std::uint32_t kUdpHeader = 8;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kUdpHeader + 80, 0, 3),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kUdpHeader + transport::hdr::FLAGS),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, transport::FLAG_HEARTBEAT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF'FFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

MeshNodeConfig tick_config() {
    auto c = kiv::test::small_config();
    c.heartbeat_interval = 20ms;
    c.session_timeout = kT;
    return c;
}

// The next datagram on a node socket nobody else reads (the node is not started).
std::optional<transport::Datagram> next_on_socket(MeshFixture& f, MeshNode& n) {
    auto got = f.run(rt::timeout(10s, n.socket->recv_from()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
}

void tick(MeshFixture& f, MeshNode& n, TickClock clock = TickClock::now()) {
    f.run([](HeartbeatLoop loop, TickClock c) -> rt::Task<void> { co_await heartbeat_tick(loop, c); }(
        HeartbeatLoop(n), clock));
}

TEST(HeartbeatTick, OnePingwavePerTickAndHeartbeatsOnlyToUnpartitionedPeers) {
    MeshFixture f;
    auto alone = f.add(tick_config());
    ASSERT_TRUE(alone);
    for (int i = 0; i < 3; ++i) tick(f, *alone);  // nothing to send to, but the sequence moves on
    EXPECT_EQ(alone->proximity->next_pingwave().sequence, 4u);

    auto a = f.add(tick_config()), b = f.add(tick_config()), c = f.add(tick_config());
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(f.join(*a, *b));
    ASSERT_TRUE(f.join(*a, *c));
    a->partition(c->local_addr());
    const auto b_session = b->peers->get(a->node_id)->session;
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        tick(f, *a);
        auto beat = next_on_socket(f, *b);
        ASSERT_TRUE(beat);
        ASSERT_EQ(beat->bytes.size(), 80u);
        auto parsed = transport::ParsedPacket::parse(beat->bytes, beat->from);
        ASSERT_TRUE(parsed && parsed->header.is_heartbeat());
        EXPECT_TRUE(b_session->verify_and_touch_heartbeat(*parsed));
        auto wave = next_on_socket(f, *b);
        ASSERT_TRUE(wave);
        auto p = capability::Pingwave::from_bytes(wave->bytes.span());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->sequence, seq);
        EXPECT_EQ(capability::node_id_of(p->origin), a->node_id);
        EXPECT_EQ(p->ttl, 3);
        EXPECT_EQ(p->hop_count, 0);
        EXPECT_NE(p->sent_at_us, 0u);
        for (std::size_t i = 50; i < 72; ++i) EXPECT_EQ(wave->bytes.data()[i], 0) << i;
    }
    // The partitioned peer got nothing: the first thing it reads is a marker sent afterwards.
    const std::uint8_t marker[3] = {1, 2, 3};
    ASSERT_TRUE(f.run(a->socket->send_to(marker, c->local_addr())));
    auto first = next_on_socket(f, *c);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes.size(), 3u);
}

TEST(HeartbeatTick, AgesRoutesChecksPeersAndForgetsLongFailedOnes) {
    MeshFixture f;
    auto cfg = tick_config();
    cfg.max_streams_per_session = 1;
    cfg.stream_idle_timeout = 10s;
    auto a = f.add(cfg), b = f.add(tick_config()), c = f.add(tick_config());
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(f.join(*a, *b));
    ASSERT_TRUE(f.join(*a, *c));
    a->partition(c->local_addr());  // still trimmed, checked and forgotten
    const SocketAddr via = b->local_addr();
    const auto now = TickClock::now();
    auto& routes = *a->router->table();
    auto& detector = *a->failure_detector;

    struct RouteCase {
        const char* name;
        std::uint64_t dest;
        std::chrono::steady_clock::duration age;
        bool kept;
    };
    const std::vector<RouteCase> route_cases = {
        {"exactly three time-outs", 0x501, 3 * kT, true},
        {"a moment older", 0x502, 3 * kT + 1ns, false},
        {"dated ahead of now", 0x503, -1s, true},
    };
    for (const auto& r : route_cases) routes.add_route_at(r.dest, via, now.mono - r.age);

    // Detector entries of made-up nodes, and of the two real peers.
    detector.heartbeat_at(0x601, via, now.mono - 29 * kT / 10);  // missed 2: Suspect
    detector.heartbeat_at(0x602, via, now.mono - 3 * kT);        // missed 3: Failed
    detector.heartbeat_at(b->node_id, via, now.mono - 5 * kT);   // Failed but recently active: stays
    detector.heartbeat_at(c->node_id, via, now.mono - 5 * kT);   // Failed and idle past 30 T: forgotten
    const auto b_session = a->peers->get(b->node_id)->session;
    const auto c_session = a->peers->get(c->node_id)->session;
    b_session->touch_at(now.unix_ns - 29 * 100'000'000ull);
    c_session->touch_at(now.unix_ns - 30 * 100'000'000ull - 1);
    for (std::uint64_t s = 1; s <= 3; ++s) c_session->get_or_create_stream(s, [](auto&) {});
    // b's one stream (the cap leaves it alone) has been idle just past the node's stream time-out.
    b_session->get_or_create_stream(7, [&](const auto& st) {
        st.last_activity_ns = now.unix_ns - static_cast<std::uint64_t>(std::chrono::nanoseconds(10'001ms).count());
    });
    for (const std::uint64_t id : {b->node_id, c->node_id}) a->capability_index->index(live_announcement(id));
    const std::uint64_t failures_before = detector.failures();

    tick(f, *a, now);

    for (const auto& r : route_cases) EXPECT_EQ(routes.route(r.dest).has_value(), r.kept) << r.name;
    EXPECT_EQ(detector.state(0x601)->status, NodeStatus::Suspect);
    EXPECT_EQ(detector.state(0x601)->missed, 2u);
    EXPECT_EQ(detector.state(0x602)->status, NodeStatus::Failed);
    EXPECT_EQ(detector.failures() - failures_before, 3u);  // 0x602, b and c: each once
    EXPECT_EQ(c_session->stream_count(), 1u);                // trimmed despite the partition
    EXPECT_FALSE(a->stream_stats(b->node_id, 7)) << "idle past the node's stream time-out";

    EXPECT_TRUE(a->peers->contains(b->node_id));
    EXPECT_TRUE(a->addr_to_peer->contains(b->local_addr()));
    EXPECT_FALSE(a->peers->contains(c->node_id));
    EXPECT_FALSE(a->addr_to_peer->contains(c->local_addr()));
    EXPECT_FALSE(a->peer_addrs->contains(c->node_id));
    EXPECT_FALSE(detector.state(c->node_id));
    // Both entries left discovery with the failure; only the one of the peer still known is kept.
    EXPECT_EQ(a->capability_index->node_count(), 0u);
    EXPECT_EQ(a->capability_index->stats().set_aside, 1u);
    detector.heartbeat_at(b->node_id, via, now.mono);
    EXPECT_TRUE(a->capability_index->get(b->node_id));

    tick(f, *a, now);  // a failure is reported once, not at every later check
    EXPECT_EQ(detector.failures() - failures_before, 3u);
    EXPECT_TRUE(a->peers->contains(b->node_id));
}

// A peer long failed is forgotten whole or not at all, wherever memory runs out: one left half
// forgotten would keep its memberships, subnet and entity for good, no longer listed for a later
// tick to finish. Each allocation of the step is failed in turn, until a step makes fewer.
TEST(HeartbeatTick, ALongFailedPeerIsForgottenWholeWhereverMemoryRunsOut) {
    const auto x = test::id("ops/x"), y = test::id("ops/y");
    long failed = 0;  // allocations of the step that were failed
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        ASSERT_LE(nth, 64) << "forgetting one peer allocates this often?";
        MeshFixture f;
        auto a = f.add(tick_config()), c = f.add(tick_config());
        ASSERT_TRUE(a && c);
        ASSERT_TRUE(f.join(*a, *c));
        const std::uint64_t id = c->node_id;
        const SocketAddr addr = c->local_addr();
        // c failed, idle past the long-failure limit, with all a peer leaves behind.
        const auto now = TickClock::now();
        a->failure_detector->heartbeat_at(id, addr, now.mono - 5 * kT);
        a->failure_detector->check_all_at(now.mono);
        a->peers->get(id)->session->touch_at(now.unix_ns - 30 * 100'000'000ull - 1);
        a->roster->add_with_mode(x, id, std::nullopt);
        a->roster->add_with_mode(y, id, "workers");
        a->peer_subnets->insert(id, identity::SubnetId(0x01000000));
        a->peer_entities->insert(id, identity::EntityId());
        const HeartbeatLoop loop(*a);

        // What a keeps of c: all of it, or none.
        const auto kept = [&] {
            return std::vector<bool>{a->peers->contains(id),
                                     a->addr_to_peer->contains(addr),
                                     a->peer_addrs->contains(id),
                                     a->failure_detector->state(id).has_value(),
                                     a->roster->is_subscribed(id, x),
                                     a->roster->is_subscribed(id, y),
                                     !a->roster->dispatch_recipients(x).empty(),
                                     !a->roster->dispatch_recipients(y).empty(),
                                     a->peer_subnets->contains(id),
                                     a->peer_entities->contains(id)};
        };
        const auto before = kiv::test::allocations_failed();
        kiv::test::fail_allocations_from(nth);
        try {
            forget_long_failed(loop, now);
        } catch (const std::bad_alloc&) {
        }
        kiv::test::fail_allocations_from(0);
        const bool did_fail = kiv::test::allocations_failed() > before;
        const auto after_failure = kept();
        const std::vector<bool> all(after_failure.size(), true), none(after_failure.size(), false);
        EXPECT_TRUE(after_failure == all || after_failure == none) << "c was left half forgotten";

        forget_long_failed(loop, now);  // a later tick finishes what is left
        EXPECT_EQ(kept(), none);
        if (!did_fail) break;  // the step made fewer than nth allocations: each was failed once
        failed = nth;
    }
    EXPECT_GE(failed, 1) << "no allocation of the step was failed";
}

TEST(HeartbeatTick, PingwaveLeftoversAgeOutAndStaleEdgesGo) {
    MeshFixture f;
    auto a = f.add(tick_config());
    ASSERT_TRUE(a);
    if (clock::mono_ns() < 3 * 100'000'000ull) GTEST_SKIP() << "the monotonic clock has not run 300 ms yet";
    auto& g = *a->proximity;
    const auto local = g.local_id();
    const auto stale_neighbour = capability::proximity_id(0x700);
    capability::SocketAddress nowhere;
    std::uint64_t seq = 0;
    auto feed = [&](std::uint64_t origin, std::uint64_t from) {
        capability::Pingwave p;
        p.origin = capability::proximity_id(origin);
        p.sequence = ++seq;
        p.ttl = 0;
        (void)g.on_pingwave_from(p, capability::proximity_id(from), nowhere);
    };
    // A burst of forged pingwaves, each a new record, from many origins through one neighbour.
    for (std::uint64_t i = 0; i < 200; ++i) feed(0x1000 + i, 0x700);
    ASSERT_GE(g.seen_count(), 200u);
    ASSERT_TRUE(g.edge(local, stale_neighbour));

    // Then steady traffic from one live neighbour only, one pingwave per 20 ms tick: what the
    // burst left behind goes, and the totals stay small.
    auto steady_tick = [&] {
        std::this_thread::sleep_for(20ms);
        feed(0x2000, 0x701);
        tick(f, *a);
    };
    ASSERT_TRUE(wait_until([&] {
        steady_tick();
        return g.seen_count() < 100 && !g.edge(local, stale_neighbour);
    }));
    for (int i = 0; i < 50; ++i) steady_tick();
    EXPECT_LT(g.seen_count(), 100u);
    EXPECT_LE(g.edge_count(), 3u);
    EXPECT_FALSE(g.node(capability::proximity_id(0x1000)));
    EXPECT_TRUE(g.node(capability::proximity_id(0x2000)));
}

TEST(HeartbeatLoop, ZeroIntervalMeansOneSecond) {
    MeshFixture f;
    auto cfg = kiv::test::small_config();
    cfg.heartbeat_interval = 0ms;
    cfg.session_timeout = 60s;
    auto a = f.add(cfg), b = f.add();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(f.join(*a, *b));
    EXPECT_EQ(HeartbeatLoop(*a).interval, 1s);
    f.start(*a);  // b stays unstarted: its socket shows what a sends
    ASSERT_TRUE(next_on_socket(f, *b));  // the first heartbeat
    // A zero period would flood the peer with ticks. One second apart, a stretch of time holds at
    // most one tick more than it has whole seconds; it is measured around the two readings of the
    // tick count (one pingwave per tick), so a stalled test thread only makes it longer.
    const auto from = std::chrono::steady_clock::now();
    const std::uint64_t ticks_before = a->proximity->counters().pingwaves_built;
    std::this_thread::sleep_for(500ms);
    const std::uint64_t ticks = a->proximity->counters().pingwaves_built - ticks_before;
    const auto stretch = std::chrono::steady_clock::now() - from;
    EXPECT_LE(ticks, static_cast<std::uint64_t>(stretch / 1s) + 1)
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(stretch).count() << " ms";
}

TEST(HeartbeatLoop, ShutdownEndsTheLoopWithoutAnotherTick) {
    MeshFixture f;
    auto cfg = kiv::test::small_config();
    cfg.heartbeat_interval = 1h;
    auto a = f.add(cfg);
    ASSERT_TRUE(a);
    f.start(*a);
    ASSERT_TRUE(f.run(a->shutdown()));  // returns only once the loop has ended
    EXPECT_EQ(a->proximity->counters().pingwaves_built, 0u);
}

TEST(HeartbeatLoop, KeepsItsBeatAndItsSizeThroughAFloodOfForgedPingwaves) {
    kiv::test::StallWitness stalls;
    MeshFixture f;
    auto cfg = kiv::test::small_config();
    cfg.heartbeat_interval = 100ms;  // the route age limit stays 900 ms: the flood ages out as it comes
    auto v = f.add(cfg), s = f.add(cfg), w = f.add(cfg);
    ASSERT_TRUE(v && s && w);
    ASSERT_TRUE(f.join(*s, *v));
    ASSERT_TRUE(f.join(*w, *v));
    f.start(*v);  // s and w stay unstarted: s's socket forges, w's shows what v sends

    // Times at which v's heartbeats reach w, read straight off w's socket. v passes the flood on
    // to w too; the kernel keeps that out of w's buffer, which a watcher thread held up by a
    // loaded machine would let overflow, losing heartbeats v did send.
    ASSERT_TRUE(admit_heartbeats_only(w->socket->native_handle()));
    kiv::test::ArrivalLog beats(w->socket->native_handle(), [](std::span<const std::uint8_t> d) {
        return d.size() == 80 && (d[transport::hdr::FLAGS] & transport::FLAG_HEARTBEAT);
    });
    ASSERT_TRUE(wait_until([&] { return beats.count() >= 2; }));
    const auto rss_before = kiv::test::resident_bytes();

    // 100,000 pingwaves in 3 s, each from a new origin, all seemingly passed on by peer s.
    capability::Pingwave p;
    p.sequence = 1;
    p.ttl = 3;
    const auto sent = kiv::test::flood(s->socket->native_handle(), v->local_addr(), 100'000, 3s,
                                       [&](std::size_t i, std::span<std::uint8_t> buf) {
                                           p.origin = capability::proximity_id(0x4000'0000 + i);
                                           const auto b = p.to_bytes();
                                           std::copy(b.begin(), b.end(), buf.begin());
                                           return b.size();
                                       });
    EXPECT_EQ(sent, 100'000u);
    const std::size_t beats_at_end = beats.count();
    ASSERT_TRUE(wait_until([&] { return beats.count() >= beats_at_end + 2; }));
    const auto rss_after = kiv::test::resident_bytes();
    beats.stop();
    stalls.stop();
    // Each gap less the time in it that the machine ran none of this process's threads (a loaded
    // machine stalls a process for a second and more, which no code of the node can help), up to
    // a quarter of the gap: a tick held up 1.5 s fails however much the witness claims.
    const auto arrivals = beats.times();
    std::chrono::steady_clock::duration max_gap{}, stalled{};
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        const auto lost = stalls.within(arrivals[i - 1], arrivals[i]);
        const auto gap = arrivals[i] - arrivals[i - 1] - lost;
        if (gap > max_gap) max_gap = gap, stalled = lost;
    }
    // Normally one interval and the tick's own time; the bound leaves room for a loaded machine,
    // and a sanitizer tree on one also runs the flood several times slower. Ageing that blocks
    // the loop stops the beat for good, which any of these bounds catches.
    EXPECT_LT(max_gap, (kiv::test::kSanitized ? 100 : 10) * cfg.heartbeat_interval)
        << std::chrono::duration_cast<std::chrono::milliseconds>(max_gap).count() << " ms, besides "
        << std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count() << " ms the machine stalled";
    const capability::ProximityConfig caps;
    const auto& g = *v->proximity;
    EXPECT_LE(g.node_count(), caps.max_nodes);
    EXPECT_LE(g.edge_count(), caps.max_edges);
    EXPECT_LE(g.seen_count(), caps.max_seen);
    EXPECT_LE(v->router->table()->size(), caps.max_nodes + 2);  // learned routes follow the graph
    if (kiv::test::kResidentMemoryMeaningful) {
        EXPECT_LT(rss_after - std::min(rss_after, rss_before), 64ull << 20);
    }
}

// A, B and C fully connected, A-B through a fault relay.
struct Triangle {
    MeshFixture f;
    std::shared_ptr<MeshNode> a, b, c;
    std::unique_ptr<kiv::test::FaultRelay> relay;
    SocketAddr b_seen_by_a;

    explicit Triangle(const MeshNodeConfig& cfg = kiv::test::small_config(), std::uint64_t relay_seed = 1) {
        a = f.add(cfg), b = f.add(cfg), c = f.add(cfg);
        if (!a || !b || !c) throw std::runtime_error("nodes");
        relay = std::make_unique<kiv::test::FaultRelay>(a->local_addr(), b->local_addr(), relay_seed);
        b_seen_by_a = relay->port_for_a();
        auto accepted = f.runtime().spawn(b->accept(a->node_id));
        if (!f.run(a->connect(b_seen_by_a, b->static_public_key(), b->node_id))) throw std::runtime_error("a-b");
        if (!f.run(accepted.join())) throw std::runtime_error("b accept");
        if (!f.join(*a, *c) || !f.join(*b, *c)) throw std::runtime_error("joins");
        f.start_all();
    }
    NodeStatus status_of_b() const {
        auto s = a->failure_detector->state(b->node_id);
        return s ? s->status : NodeStatus::Healthy;
    }
};

TEST(HeartbeatLoop, FailureThroughTheRelayReroutesAndHealingRestores) {
    Triangle t;
    auto& routes = *t.a->router->table();
    const std::uint64_t d = 0xD0D0;  // a destination beyond b
    routes.add_route(d, t.b_seen_by_a);
    t.a->roster->add_with_mode(test::id("ops/alerts"), t.b->node_id, std::nullopt);
    t.a->auth_guard->allow_channel(t.b->node_id, "ops/alerts");
    auto publish = [&] { return t.f.run(t.a->publish(test::id("ops/alerts"), Bytes::copy_from("alert"), {})); };
    ASSERT_TRUE(wait_until([&] { return t.a->failure_detector->state(t.b->node_id).has_value(); }));

    t.relay->cut_both();
    const auto cut_at = std::chrono::steady_clock::now();
    // Adverts about d through b itself (only a route's own next hop confirms it) keep the route
    // fresh until b is declared failed, so the failure finds it there to move. b's own route is
    // otherwise kept fresh only by the pingwaves c passes on, which a loaded machine can hold up
    // past the route age limit; the same advert through b stands in for them (metric 9 never
    // displaces the route the failure moves to c).
    ASSERT_TRUE(wait_until([&] {
        routes.add_route_with_metric(d, t.b_seen_by_a, 9);
        routes.add_route_with_metric(t.b->node_id, t.b_seen_by_a, 9);
        return t.status_of_b() == NodeStatus::Failed;
    }));
    // Declared about one bound after the cut; how fast is the failure bench's concern, this only
    // catches a detector off by a whole order (the bound is ten times the expected time).
    const auto took = std::chrono::steady_clock::now() - cut_at;
    const auto bound = 3 * t.a->config.session_timeout + t.a->config.heartbeat_interval;
    EXPECT_LT(took, 10 * bound) << "failure declared after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // The callback runs just after the status turns Failed.
    ASSERT_TRUE(wait_until([&] { return t.a->reroute->saved_routes().contains(t.b->node_id) && t.a->reroute->saved_routes().contains(d); }));
    EXPECT_EQ(routes.route(d)->next_hop, t.c->local_addr());
    EXPECT_EQ(routes.route(t.b->node_id)->next_hop, t.c->local_addr());
    EXPECT_EQ(t.a->reroute->saved_routes().get(d), t.b->node_id);
    // b stays subscribed, but publish passes it by while it is failed, and says so.
    EXPECT_TRUE(t.a->roster->is_subscribed(t.b->node_id, test::id("ops/alerts")));
    auto passed_by = t.f.run(t.a->publish(test::id("ops/alerts"), Bytes::copy_from("alert"),
                                          PublishConfig{.on_failure = OnFailure::Collect}));
    ASSERT_TRUE(passed_by);
    EXPECT_EQ(passed_by->attempted, 1u);
    EXPECT_EQ(passed_by->delivered, 0u);
    ASSERT_EQ(passed_by->errors.size(), 1u);
    EXPECT_EQ(passed_by->errors[0].second.message(),
              fmt::format("publish: peer {:#x} is declared failed", t.b->node_id));

    // A later routed packet for d follows the new route: a forwards it to c, c on to d's stand-in.
    auto stand_in = t.f.add();  // never started: its socket shows what reaches it
    ASSERT_TRUE(stand_in);
    t.c->router->table()->add_route(d, stand_in->local_addr());
    const std::vector<std::uint8_t> inner(64, 0xAB);
    const auto packet = rt_hdr::wrap(0x1234, d, inner);
    ASSERT_TRUE(t.f.run(stand_in->socket->send_to(packet, t.a->local_addr())));
    auto got = t.f.run(rt::timeout(10s, stand_in->socket->recv_from()));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->from, t.c->local_addr());
    EXPECT_EQ((*got)->bytes.data()[3], 2);  // two relays passed

    t.relay->heal_both();
    ASSERT_TRUE(wait_until([&] {
        auto r = routes.route(d);
        return r && r->next_hop == t.b_seen_by_a && !t.a->reroute->saved_routes().contains(d);
    }));
    EXPECT_EQ(routes.route(d)->metric, 1);
    EXPECT_EQ(t.status_of_b(), NodeStatus::Healthy);
    EXPECT_EQ(publish()->delivered, 1u);
}

TEST(HeartbeatLoop, RandomLossDeclaresNoPeerBeforeThreeTimeoutsOfSilence) {
    // A peer is failed after three time-outs of silence, and nothing shorter may declare it. Here
    // heartbeats go every 10 ms with a 50 ms time-out, and the link loses half of all datagrams
    // each way for 8 s, about 800 heartbeats a way. Six lost in a row (chance 1/64 after each one
    // that arrives) make more than one time-out of silence: a detector that fails a peer after one
    // time-out declares one at the next check, and escapes this test with a chance of about 1e-5
    // (4e-5 if ticks run 15 % slow; computed for no run of six in either way, one declaration in
    // ten taken as missed by the readings below). Three time-outs need 14 in a row: a correct
    // detector declares one about once in 20 runs, always after three time-outs, and the test
    // takes that. It can never fail a correct detector: each entry is read after its status
    // turned failed, so a loaded machine that holds up this thread or the nodes' (a stall looks
    // like silence) only makes the silence read longer.
    constexpr auto kTimeout = 50ms;
    constexpr auto kThreshold = 3 * kTimeout;
    auto cfg = kiv::test::small_config();
    cfg.heartbeat_interval = 10ms;
    cfg.session_timeout = kTimeout;
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("relay seed {}", seed));
    Triangle t(cfg, seed);
    kiv::test::FaultRelay::Faults lossy;
    lossy.drop = 0.5;
    t.relay->set_faults(lossy);
    ASSERT_TRUE(wait_until([&] {
        return t.a->failure_detector->state(t.b->node_id) && t.b->failure_detector->state(t.a->node_id);
    }));

    // Each side's entry of the other, read every millisecond; a declaration is told apart by the
    // last heartbeat it followed.
    struct Watch {
        const transport::FailureDetector& detector;
        std::uint64_t peer;
        std::optional<std::chrono::steady_clock::time_point> declared_after;
    };
    Watch watches[] = {{*t.a->failure_detector, t.b->node_id, {}}, {*t.b->failure_detector, t.a->node_id, {}}};
    int declarations = 0;
    auto shortest = std::chrono::steady_clock::duration::max();
    for (const auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
        for (Watch& w : watches) {
            const auto s = w.detector.state(w.peer);
            const auto read_at = std::chrono::steady_clock::now();
            if (!s || s->status != NodeStatus::Failed || w.declared_after == s->last_heartbeat) continue;
            w.declared_after = s->last_heartbeat;
            ++declarations;
            shortest = std::min(shortest, read_at - s->last_heartbeat);
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(shortest, kThreshold) << declarations << " declarations, one read "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count()
                                    << " ms after the last heartbeat";
}

TEST(HeartbeatLoop, KilledChildProcessIsDeclaredFailedThenForgotten) {
    kiv::test::ChildNode child(KIV_MESH_CHILD);
    ASSERT_TRUE(child.started());
    MeshFixture f;
    auto a = f.add();
    ASSERT_TRUE(a);
    ASSERT_TRUE(f.join_child(*a, child));
    ASSERT_TRUE(child.read_line().has_value());
    child.send("start");
    ASSERT_EQ(child.read_line(), "started");
    // What a subscriber leaves behind: its membership, subnet and entity.
    const auto channel = test::id("ops/alerts");
    a->roster->add_with_mode(channel, child.node_id(), std::nullopt);
    a->peer_subnets->insert(child.node_id(), identity::SubnetId(0x01000000));
    a->peer_entities->insert(child.node_id(), identity::EntityId());
    f.start(*a);
    ASSERT_TRUE(wait_until([&] {
        auto s = a->failure_detector->state(child.node_id());
        return s && s->heartbeat_count >= 2;  // the child's own heartbeats arrive
    }));

    child.kill_now();
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] {
        auto s = a->failure_detector->state(child.node_id());
        return s && s->status == NodeStatus::Failed;
    }));
    const auto took = std::chrono::steady_clock::now() - killed_at;
    EXPECT_LT(took, 10 * (3 * a->config.session_timeout + a->config.heartbeat_interval));  // as above
    // Kept until the long-failure limit, then forgotten with all it left behind.
    EXPECT_TRUE(a->peers->contains(child.node_id()));
    EXPECT_TRUE(a->roster->is_subscribed(child.node_id(), channel));
    // One tick clears the tables one after another: wait for the last of them.
    ASSERT_TRUE(wait_until([&] { return !a->peer_entities->contains(child.node_id()); }, 30s));
    EXPECT_FALSE(a->peers->contains(child.node_id()));
    EXPECT_FALSE(a->peer_addrs->contains(child.node_id()));
    EXPECT_FALSE(a->failure_detector->state(child.node_id()));
    EXPECT_FALSE(a->roster->is_subscribed(child.node_id(), channel));
    EXPECT_FALSE(a->peer_subnets->contains(child.node_id()));
    EXPECT_FALSE(a->peer_entities->contains(child.node_id()));
}

// A peer's failure or recovery whose handling throws (rerouting out of memory, or the callback
// itself) is given up and counted, and stops no loop: after each, the node still sends heartbeats
// (its heartbeat loop runs the failure check) and still takes them in (its receive loop runs the
// recovery).
TEST(HeartbeatLoop, AThrowInOnePeersHandlingStopsNoLoop) {
    MeshFixture f;
    auto a = f.add(), b = f.add(), c = f.add();
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(f.join(*a, *b) && f.join(*a, *c));
    f.start_all();

    // What a's next handling of c's failure and of its recovery does; others pass untouched.
    enum class Throw { None, Reroute, Callback };
    struct Armed {
        std::atomic<Throw> mode{Throw::None};
        std::atomic<int> entered{0};
    };
    auto on_failure = std::make_shared<Armed>(), on_recovery = std::make_shared<Armed>();
    const auto wrap = [watched = c->node_id](std::function<void(std::uint64_t)> own, std::shared_ptr<Armed> armed) {
        return std::make_shared<const std::function<void(std::uint64_t)>>([own = std::move(own), armed,
                                                                           watched](std::uint64_t n) {
            if (n != watched) return own(n);
            const Throw mode = armed->mode.exchange(Throw::None);
            armed->entered.fetch_add(1);
            if (mode == Throw::Callback) throw std::runtime_error("the callback itself");
            if (mode == Throw::Reroute) kiv::test::fail_allocations_from(1);  // rerouting's first allocation
            own(n);
            kiv::test::fail_allocations_from(0);
        });
    };
    auto& detector = *a->failure_detector;
    detector.set_on_failure(wrap(MeshNode::make_failure_callback(a->reroute, a->capability_index,
                                                                 a->failure_detector, a->given_up),
                                 on_failure));
    detector.set_on_recovery(wrap(MeshNode::make_recovery_callback(a->reroute, a->capability_index,
                                                                   a->failure_detector, a->given_up),
                                  on_recovery));

    const auto beats = [](const MeshNode& at, const MeshNode& from) -> std::uint64_t {
        const auto s = at.failure_detector->state(from.node_id);
        return s ? s->heartbeat_count : 0;
    };
    // A few more of `from`'s heartbeats reach `at` (at most one tick's worth was on its way).
    const auto go_on = [&](const MeshNode& at, const MeshNode& from) {
        const auto before = beats(at, from);
        return wait_until([&] { return beats(at, from) >= before + 5; });
    };
    // A destination beyond c, so that c's failure has a route to move and its recovery one to move
    // back. Dated ahead, it never ages out, however late the ticks run.
    const std::uint64_t d = 0xD0D0;
    a->router->table()->add_route_with_metric_at(d, c->local_addr(), 9, std::chrono::steady_clock::now() + 1h);
    struct Cycle {
        const char* name;
        Throw failure, recovery;
    };
    // The recovery's rerouting allocates only for routes its failure moved.
    for (const Cycle& cycle : {Cycle{"the failure's rerouting runs out of memory", Throw::Reroute, Throw::None},
                               Cycle{"the recovery's rerouting runs out of memory", Throw::None, Throw::Reroute},
                               Cycle{"both callbacks throw", Throw::Callback, Throw::Callback}}) {
        SCOPED_TRACE(cycle.name);
        on_failure->mode = cycle.failure;
        on_recovery->mode = cycle.recovery;
        const int failures = on_failure->entered, recoveries = on_recovery->entered;
        a->partition(c->local_addr());
        ASSERT_TRUE(wait_until([&] { return on_failure->entered > failures; }));
        a->heal(c->local_addr());
        EXPECT_TRUE(go_on(*b, *a)) << "a's heartbeat loop stopped";
        ASSERT_TRUE(wait_until([&] { return on_recovery->entered > recoveries; }));
        EXPECT_TRUE(go_on(*a, *b)) << "a's receive loop stopped";
    }
    EXPECT_EQ(a->given_up->failures.load(), 1u);
    EXPECT_EQ(a->given_up->recoveries.load(), 1u);
    EXPECT_EQ(a->given_up->tick_steps.load(), 1u);  // the failure check that reported c
    EXPECT_EQ(a->given_up->datagrams.load(), 1u);   // c's heartbeat that recovered it
}

// The heartbeat loop of a node not started, run with `tick` until it is ended at its latch.
struct LoopUnderTest {
    LoopUnderTest(MeshFixture& f, MeshNode& n, Tick tick)
        : loop(f.runtime().spawn(run_heartbeat_loop(HeartbeatLoop(n), flag, notify, std::move(tick)))) {}
    // True when the loop ended at its latch.
    bool end(MeshFixture& f) {
        flag->store(true);
        notify->fire();
        const auto ended = f.run(rt::timeout(30s, loop.join()));
        return ended && *ended;
    }

    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<rt::LatchedNotify> notify = std::make_shared<rt::LatchedNotify>();
    rt::JoinHandle<void> loop;
};

// A round of the loop that throws outside the tick's own steps (the tick's frame out of memory,
// here thrown where the tick is made) is counted, and the loop ticks on.
TEST(HeartbeatLoop, ATickThatCannotBeMadeStopsNoLoop) {
    MeshFixture f;
    auto cfg = tick_config();
    auto a = f.add(cfg);
    ASSERT_TRUE(a);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    LoopUnderTest running(f, *a, [ticks](const HeartbeatLoop& loop, TickClock now) -> rt::Task<void> {
        if (++*ticks == 2) throw std::bad_alloc();
        return heartbeat_tick(loop, now);
    });
    EXPECT_TRUE(wait_until([&] { return *ticks >= 6; })) << "the loop stopped at tick " << ticks->load();
    EXPECT_EQ(a->given_up->loop_rounds.load(), 1u);
    EXPECT_TRUE(running.end(f)) << "the loop did not end at the latch";
}

// A round whose timed wait cannot start (no memory for the wait's record) is counted, and the loop
// ticks on. (The start ran after the loop's task had suspended: its throw went past the task to the
// worker, which destroyed the loop unfinished.)
TEST(HeartbeatLoop, AWaitThatCannotStartStopsNoLoop) {
    MeshFixture f;
    auto a = f.add(tick_config());
    ASSERT_TRUE(a);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    const auto failed = kiv::test::allocations_failed();
    const std::size_t record = rt::detail::timed_wait_record_size();
    // The node is not started: the loop's first wait is the only one of its kind.
    kiv::test::fail_sized(record, record);
    LoopUnderTest running(f, *a, [ticks](const HeartbeatLoop& loop, TickClock now) -> rt::Task<void> {
        ++*ticks;
        return heartbeat_tick(loop, now);
    });
    const bool met = wait_until([] { return !kiv::test::sized_failure_armed(); });
    kiv::test::fail_sized(0, 0);
    ASSERT_TRUE(met) << "the wait's record was never allocated";
    EXPECT_EQ(kiv::test::allocations_failed() - failed, 1u);
    EXPECT_TRUE(wait_until([&] { return *ticks >= 3; })) << "the loop stopped at tick " << ticks->load();
    EXPECT_EQ(a->given_up->loop_rounds.load(), 1u);
    EXPECT_TRUE(running.end(f)) << "the loop did not end at the latch";
    EXPECT_EQ(f.runtime().handlers_thrown(), 0u);
}

}  // namespace
}  // namespace kiv::mesh
