// The receive path of a started node: what each kind of datagram does, and what it must not do.
#include <gtest/gtest.h>

#include <cstring>

#include "mesh/node.hpp"
#include "runtime/time.hpp"
#include "support/failing_alloc.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/builder.hpp"
#include "transport/failure_detector.hpp"
#include "transport/packet.hpp"
#include "transport/receive_batch.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::wait_until;

std::vector<std::uint8_t> pingwave(std::uint64_t origin, std::uint8_t hop_count, std::uint64_t seq = 1,
                                   std::uint8_t ttl = 3) {
    capability::Pingwave p;
    p.origin = capability::proximity_id(origin);
    p.sequence = seq;
    p.ttl = ttl;
    p.hop_count = hop_count;
    const auto b = p.to_bytes();
    return {b.begin(), b.end()};
}

std::vector<std::uint8_t> routed(std::uint64_t destination, std::uint8_t ttl, std::uint8_t hop, std::uint8_t flags,
                                 std::uint8_t reserved, std::size_t inner_len) {
    std::vector<std::uint8_t> d(18 + inner_len);
    d[0] = 'R', d[1] = 'T', d[2] = ttl, d[3] = hop, d[4] = flags, d[5] = reserved;
    transport::put_u32(&d[6], 0xCAFEBABE);
    transport::put_u64(&d[10], destination);
    for (std::size_t i = 18; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7);
    return d;
}

// Routes and graph entries age out after three session time-outs, and a peer silent that long is
// failed (a is never started): long enough here that a loaded machine's stalls age nothing a
// test has yet to look at.
MeshNodeConfig dispatch_config() {
    auto c = kiv::test::small_config();
    c.session_timeout = 60s;
    return c;
}

struct DispatchPair {
    MeshFixture f;
    std::shared_ptr<MeshNode> a, b;  // a: a peer of b, used as the sender; b: started
    DispatchPair() {
        a = f.add(dispatch_config());
        b = f.add(dispatch_config());
        if (!a || !b || !f.join(*a, *b)) throw std::runtime_error("pair set-up failed");
        f.start(*b);
    }
    void send(std::span<const std::uint8_t> d) {
        auto r = f.run(a->socket->send_to(d, b->local_addr()));
        EXPECT_TRUE(r);
    }
    std::optional<transport::RouteEntry> route(std::uint64_t d) const { return b->router->table()->route(d); }
    // Everything sent before has been handled once a marker pingwave's route shows up: one
    // receive task handles one socket's datagrams in arrival order.
    void flush(std::uint64_t marker) {
        send(pingwave(marker, 0));
        EXPECT_TRUE(wait_until([&] { return route(marker).has_value(); }));
    }
};

TEST(Dispatch, PingwavesTeachRoutesAndTheGraph) {
    DispatchPair p;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        std::uint64_t origin;
        std::optional<std::uint16_t> metric;  // none: dropped
    };
    auto with_kind = [](std::vector<std::uint8_t> d, std::uint8_t kind) {
        d[63] = kind;
        return d;
    };
    auto with_magic = [](std::vector<std::uint8_t> d) {
        d[0] = 0x49, d[1] = 0x4B;  // "KI"
        return d;
    };
    const std::uint64_t own = p.b->node_id;
    std::vector<Case> cases = {
        {"hop 0", pingwave(0x100, 0), 0x100, 2},
        {"hop 15", pingwave(0x115, 15), 0x115, 17},
        {"hop 16", pingwave(0x116, 16), 0x116, std::nullopt},
        {"kind 3", with_kind(pingwave(0x103, 0), 3), 0x103, 2},
        {"kind 4", with_kind(pingwave(0x104, 0), 4), 0x104, std::nullopt},
        {"starts with KI", with_magic(pingwave(0x105, 0)), 0x105, std::nullopt},
        {"own origin", pingwave(own, 0), own, std::nullopt},
    };
    for (const auto& c : cases) p.send(c.datagram);
    p.flush(0xF00);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = p.route(c.origin);
        if (c.metric) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->metric, *c.metric);
            EXPECT_EQ(r->next_hop, p.a->local_addr());
            EXPECT_TRUE(p.b->proximity->node(capability::proximity_id(c.origin)));
        } else if (c.origin != own) {
            EXPECT_FALSE(r);
        }
    }
}

TEST(Dispatch, SourcesThatAreNotPeersOrPartitionedAreIgnored) {
    MeshFixture f;
    auto b = f.add(), peer = f.add(), cut = f.add(), stranger = f.add();
    ASSERT_TRUE(b && peer && cut && stranger);
    ASSERT_TRUE(f.join(*peer, *b));
    ASSERT_TRUE(f.join(*cut, *b));
    f.start_all();
    b->partition(cut->local_addr());
    auto send = [&](MeshNode& from, std::uint64_t origin) {
        ASSERT_TRUE(f.run(from.socket->send_to(pingwave(origin, 0), b->local_addr())));
    };
    send(*stranger, 0x200);
    send(*cut, 0x201);
    // Loopback keeps the order of these sequential sends, so once the marker is in, so are they.
    send(*peer, 0xF01);
    ASSERT_TRUE(wait_until([&] { return b->router->table()->route(0xF01).has_value(); }));
    EXPECT_FALSE(b->router->table()->route(0x200));
    EXPECT_FALSE(b->router->table()->route(0x201));
}

TEST(Dispatch, MalformedDirectPacketsLeaveTheSessionAndDetectorAlone) {
    DispatchPair p;
    const auto session = p.b->peers->get(p.a->node_id)->session;
    const std::uint64_t sid = session->session_id();
    const auto before = p.b->failure_detector->state(p.a->node_id)->heartbeat_count;
    const std::uint64_t activity = session->last_activity_ns();

    auto header = [&](std::uint8_t flags, std::uint16_t payload_len, std::uint16_t count, std::uint64_t session_id) {
        std::vector<std::uint8_t> d(64 + 16);
        transport::HeaderFields h;
        h.flags = flags;
        h.session_id = session_id;
        h.payload_len = payload_len;
        h.event_count = count;
        h.packet_counter = 1000;
        transport::write_header(d.data(), h);
        return d;
    };
    std::vector<std::vector<std::uint8_t>> junk = {
        {0x42},                                                     // 1 byte
        header(0, 0, 0, sid),                                       // data packet with a bad tag
        header(0x20, 0, 0, sid),                                    // heartbeat with a bad tag
        header(0x10, 16, 0, sid),                                   // handshake nobody waits for
        header(0, 0, 0, sid ^ 1),                                   // unknown session id
        header(0, 8113, 0, sid),                                    // payload length above the limit
        header(0, 0, 2029, sid),                                    // too many events
    };
    auto bad_version = header(0, 0, 0, sid);
    bad_version[2] = 2;
    junk.push_back(bad_version);
    for (const auto& d : junk) p.send(d);
    p.flush(0xF02);
    EXPECT_EQ(p.b->failure_detector->state(p.a->node_id)->heartbeat_count, before);
    EXPECT_EQ(session->last_activity_ns(), activity);
    // A genuine heartbeat does refresh the detector.
    const Bytes hb = p.a->peers->get(p.b->node_id)->session->build_heartbeat();
    p.send(hb.span());
    EXPECT_TRUE(wait_until([&] { return p.b->failure_detector->state(p.a->node_id)->heartbeat_count == before + 1; }));
}

// A plain socket of the test that the relay node forwards to.
struct Sink {
    MeshFixture& f;
    std::shared_ptr<transport::KivSocket> socket;
    explicit Sink(MeshFixture& fx) : f(fx) {
        socket = *f.run(transport::KivSocket::with_config({*SocketAddr::parse(transport::testing::loopback_any()), 65536, 65536}));
    }
    std::optional<std::vector<std::uint8_t>> next(std::chrono::milliseconds limit = 20s) {
        auto got = f.run(rt::timeout(limit, socket->recv_from()));
        if (!got || !*got) return std::nullopt;
        return (*got)->bytes.to_vector();
    }
};

TEST(Dispatch, RoutedPacketsAreForwardedWithThreeBytesRewritten) {
    DispatchPair p;
    Sink sink(p.f);
    constexpr std::uint64_t kDest = 0xD00D;
    p.b->router->table()->add_route(kDest, sink.socket->local_addr());
    struct Case {
        std::uint8_t ttl, hop, flags, reserved;
        std::size_t inner;
        bool forwarded;
        std::uint8_t out_ttl, out_hop, out_flags;
    };
    const Case cases[] = {
        {1, 255, 0xF5, 0x77, 64, true, 0, 255, 0x05},
        {16, 0, 0, 0, 100, true, 15, 1, 0},
        {255, 0, 0, 0, 64, true, 15, 1, 0},  // a relay grants at most the ttl it gives its own
        {0, 3, 0, 0, 64, false, 0, 0, 0},   // ttl used up
        {5, 0, 0, 0, 63, false, 0, 0, 0},   // 81 bytes: not a routed packet
    };
    for (const auto& c : cases) {
        const auto d = routed(kDest, c.ttl, c.hop, c.flags, c.reserved, c.inner);
        p.send(d);
        if (!c.forwarded) continue;
        auto out = sink.next();
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), d.size());
        EXPECT_EQ((*out)[2], c.out_ttl);
        EXPECT_EQ((*out)[3], c.out_hop);
        EXPECT_EQ((*out)[4], c.out_flags);
        EXPECT_EQ((*out)[5], c.reserved);
        EXPECT_TRUE(std::equal(d.begin() + 6, d.end(), out->begin() + 6));  // source, destination, inner
    }
    EXPECT_FALSE(sink.next(200ms));  // the last two were dropped
    // No route, or a partitioned next hop: dropped.
    p.send(routed(0xBEEF, 4, 0, 0, 0, 64));
    p.b->partition(sink.socket->local_addr());
    p.send(routed(kDest, 4, 0, 0, 0, 64));
    EXPECT_FALSE(sink.next(200ms));
}

TEST(Dispatch, RoutedPacketsAreNotSentBackToTheirSender) {
    // Two spoofed pingwaves make a and b each route X through the other; a routed datagram for X
    // then crosses the link once and stops, instead of bouncing until its ttl of 255 runs out.
    DispatchPair p;
    p.f.start(*p.a);
    constexpr std::uint64_t kX = 0x5EED;
    ASSERT_TRUE(p.f.run(p.a->socket->send_to(pingwave(kX, 0), p.b->local_addr())));
    ASSERT_TRUE(p.f.run(p.b->socket->send_to(pingwave(kX, 0, 2), p.a->local_addr())));
    ASSERT_TRUE(wait_until([&] { return p.a->router->table()->route(kX) && p.b->router->table()->route(kX); }));
    Sink stranger(p.f);
    ASSERT_TRUE(p.f.run(stranger.socket->send_to(routed(kX, 255, 0, 0, 0, 64), p.a->local_addr())));
    ASSERT_TRUE(wait_until([&] { return p.b->refusals->routed_back_to_sender.load() == 1; }));
    // a has handled whatever b sent it before this marker.
    ASSERT_TRUE(p.f.run(p.b->socket->send_to(pingwave(0xF03, 0), p.a->local_addr())));
    ASSERT_TRUE(wait_until([&] { return p.a->router->table()->route(0xF03).has_value(); }));
    EXPECT_EQ(p.a->refusals->routed_ttl_capped.load(), 1u);
    EXPECT_EQ(p.a->refusals->routed_back_to_sender.load(), 0u);  // nothing came back to a
    EXPECT_EQ(p.a->refusals->routed_ttl_expired.load() + p.b->refusals->routed_ttl_expired.load(), 0u);
}

// a reaches c through p; q, another peer of a, is where one spoofed pingwave claims c is.
TEST(Dispatch, ASpoofedRouteThatNobodyConfirmsRunsOut) {
    MeshFixture f;
    auto a = f.add(), p = f.add(), c = f.add(), q = f.add();
    ASSERT_TRUE(a && p && c && q);
    ASSERT_TRUE(f.join(*a, *p));
    ASSERT_TRUE(f.join(*p, *c));
    ASSERT_TRUE(f.join(*q, *a));
    f.start_all();
    auto next_hop = [&] { return a->router->table()->lookup(c->node_id); };
    ASSERT_TRUE(wait_until([&] { return next_hop() == p->local_addr(); }));
    ASSERT_TRUE(f.run(q->socket->send_to(pingwave(c->node_id, 0, 1ull << 40), a->local_addr())));
    ASSERT_TRUE(wait_until([&] { return next_hop() == q->local_addr(); }));
    // c's own pingwaves keep arriving through p; they no longer keep q's route alive, which goes
    // after the route age limit (3 x 300 ms) and is learned through p again.
    EXPECT_TRUE(wait_until([&] { return next_hop() == p->local_addr(); }, 10s));
}

TEST(Dispatch, ADirectPeerIsNeverRoutedThroughAnotherNeighbour) {
    MeshFixture f;
    auto a = f.add(), c = f.add(), q = f.add();
    ASSERT_TRUE(a && c && q);
    ASSERT_TRUE(f.join(*a, *c));
    ASSERT_TRUE(f.join(*q, *a));
    f.start_all();
    const auto routes = a->router->table();
    // As when c's route has aged out while its session still stands.
    ASSERT_TRUE(routes->remove_if_next_hop(c->node_id, c->local_addr()));
    ASSERT_TRUE(f.run(q->socket->send_to(pingwave(c->node_id, 0, 1ull << 40), a->local_addr())));
    ASSERT_TRUE(f.run(q->socket->send_to(pingwave(0xF04, 0), a->local_addr())));
    ASSERT_TRUE(wait_until([&] { return routes->route(0xF04).has_value(); }));
    const auto r = routes->route(c->node_id);
    ASSERT_TRUE(r);  // the advert, whoever sent it, confirms c's own address
    EXPECT_EQ(r->next_hop, c->local_addr());
}

TEST(Dispatch, PingwaveForwardsSkipTheSenderAndTheHopTowardTheOrigin) {
    MeshFixture f;
    auto quiet = kiv::test::small_config();
    quiet.heartbeat_interval = 1h;  // only forwarded pingwaves reach the peers
    auto r = f.add(quiet);
    auto p1 = f.add(), p2 = f.add(), p3 = f.add();
    ASSERT_TRUE(r && p1 && p2 && p3);
    for (auto& p : {p1, p2, p3}) ASSERT_TRUE(f.join(*p, *r));
    f.start(*r);
    constexpr std::uint64_t kOrigin = 0x0123;
    r->router->table()->add_route(kOrigin, p2->local_addr());  // toward the origin: p2
    const auto wave = pingwave(kOrigin, 0, 1, 3);
    ASSERT_TRUE(f.run(p1->socket->send_to(wave, r->local_addr())));

    auto recv_on = [&](MeshNode& n, std::chrono::milliseconds limit) -> std::optional<std::vector<std::uint8_t>> {
        auto got = f.run(rt::timeout(limit, n.socket->recv_from()));
        if (!got || !*got) return std::nullopt;
        return (*got)->bytes.to_vector();
    };
    auto at3 = recv_on(*p3, 20s);
    ASSERT_TRUE(at3);
    ASSERT_EQ(at3->size(), 72u);
    EXPECT_EQ((*at3)[40], 2);  // ttl - 1
    EXPECT_EQ((*at3)[41], 1);  // hop + 1
    EXPECT_FALSE(recv_on(*p1, 200ms));
    EXPECT_FALSE(recv_on(*p2, 200ms));
}

// A read of the receive loop that cannot reserve its buffer (out of memory) is counted, and the loop
// reads on: a node that stopped reading would look alive to its host and hear nothing. The first
// read of a node makes its buffer; the one of the node started last fails.
TEST(ReceiveLoop, AReadThatCannotReserveItsBufferStopsNoLoop) {
    MeshFixture f;
    auto a = f.add(), b = f.add(), c = f.add();
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(f.join(*a, *b) && f.join(*c, *b));
    const auto beats = [](const MeshNode& at, const MeshNode& from) -> std::uint64_t {
        const auto s = at.failure_detector->state(from.node_id);
        return s ? s->heartbeat_count : 0;
    };
    // b and c read their sockets: their buffers are made, and nothing else in this process
    // allocates one of that size.
    f.start(*b);
    f.start(*c);
    ASSERT_TRUE(wait_until([&] { return beats(*b, *c) >= 2 && beats(*c, *b) >= 2; }));
    constexpr std::size_t kBuffer = transport::ReceiveBatch::SIZE * transport::MAX_PACKET_SIZE;
    const auto failed_before = kiv::test::allocations_failed();
    kiv::test::fail_sized(kBuffer, kBuffer + 256);
    f.start(*a);
    EXPECT_TRUE(wait_until([&] { return beats(*a, *b) >= 3; }, 30s)) << "a's receive loop stopped";
    EXPECT_FALSE(kiv::test::sized_failure_armed());
    EXPECT_EQ(kiv::test::allocations_failed() - failed_before, 1u);
    EXPECT_EQ(a->given_up->loop_rounds.load(), 1u);
    kiv::test::fail_sized(0, 0);
}

}  // namespace
}  // namespace kiv::mesh
