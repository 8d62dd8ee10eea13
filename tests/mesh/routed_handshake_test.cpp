// Handshakes that arrive inside routed packets: who gets registered, who is dropped without a
// word, and how a registration whose reply cannot leave is undone.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "mesh/node.hpp"
#include "mesh/routed_handshake.hpp"
#include "mesh/routing_header.hpp"
#include "runtime/time.hpp"
#include "support/flood.hpp"
#include "support/mesh_fixture.hpp"
#include "support/process_memory.hpp"
#include "support/routed_initiator.hpp"
#include "transport/failure_detector.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::RoutedInitiator;
using kiv::test::RoutedInitiatorOptions;
using kiv::test::wait_until;

std::optional<transport::Datagram> next_datagram(MeshFixture& f, MeshNode& n,
                                                 std::chrono::milliseconds wait = 10s) {
    auto got = f.run(rt::timeout(wait, n.socket->recv_from()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
}

// The next "RT" datagram, skipping what else a peer of a started node receives (heartbeats,
// pingwaves).
std::optional<transport::Datagram> next_routed(MeshFixture& f, MeshNode& n,
                                               std::chrono::milliseconds wait = 10s) {
    for (int i = 0; i < 1000; ++i) {
        auto d = next_datagram(f, n, wait);
        if (!d) return std::nullopt;
        if (d->bytes.size() > 2 && d->bytes.data()[0] == rt_hdr::MAGIC0 && d->bytes.data()[1] == rt_hdr::MAGIC1) return d;
    }
    return std::nullopt;
}

std::array<std::uint8_t, 32> psk_bytes(std::uint8_t fill = 7) {
    std::array<std::uint8_t, 32> k;
    k.fill(fill);
    return k;
}

// D, started, answers; `relay`, never started, stands in for the last relay before D: it sends
// the routed datagrams and its socket shows the replies.
struct Rig {
    MeshFixture f;
    std::shared_ptr<MeshNode> d, relay;

    explicit Rig(MeshNodeConfig d_config = kiv::test::small_config())
        : d(f.add(std::move(d_config))), relay(f.add()) {
        if (!d || !relay) throw std::runtime_error("nodes");
    }
    RoutedInitiatorOptions options(std::uint64_t initiator) const {
        RoutedInitiatorOptions o;
        o.initiator_id = initiator;
        o.responder_id = d->node_id;
        o.responder_public = d->static_public_key();
        o.psk = psk_bytes();
        return o;
    }
    void send(const std::vector<std::uint8_t>& datagram) {
        ASSERT_TRUE(f.run(relay->socket->send_to(datagram, d->local_addr())));
    }
    // Runs a good handshake for `initiator`; the keys on success. With `resend_every`, the first
    // message goes again while no reply has come, for up to 30 s, as an initiator retries one that
    // a flooded socket dropped.
    std::optional<transport::SessionKeys> handshake(std::uint64_t initiator,
                                                    std::optional<std::chrono::milliseconds> resend_every = {}) {
        auto init = RoutedInitiator::create(options(initiator));
        if (!init) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::optional<transport::Datagram> reply;
        do {
            send(init->first_datagram());
            reply = resend_every ? next_routed(f, *relay, *resend_every) : next_routed(f, *relay);
        } while (!reply && resend_every && std::chrono::steady_clock::now() < deadline);
        if (!reply) return std::nullopt;
        auto keys = std::move(*init).finish(reply->bytes.span());
        if (!keys) return std::nullopt;
        return std::move(*keys);
    }
};

// Sockets of strangers (none a peer of the node under test), and their descriptors.
struct Strangers {
    std::vector<std::shared_ptr<transport::KivSocket>> sockets;
    Strangers(MeshFixture& f, int n) {
        for (int i = 0; i < n; ++i) {
            sockets.push_back(*f.run(transport::KivSocket::with_config(
                {*SocketAddr::parse(transport::testing::loopback_any()), 1 << 16, 1 << 20})));
        }
    }
    std::vector<int> fds() const {
        std::vector<int> out;
        for (const auto& s : sockets) out.push_back(s->native_handle());
        return out;
    }
};

TEST(RoutedHandshake, UnknownInitiatorIsRegisteredBehindTheRelay) {
    Rig r;
    r.f.start(*r.d);
    const std::uint64_t initiator = 0xABCD'0000'1111'2222ull;
    auto keys = r.handshake(initiator);
    ASSERT_TRUE(keys);
    const auto entry = r.d->peers->get(initiator);
    ASSERT_TRUE(entry);
    const SocketAddr from = r.relay->local_addr();
    EXPECT_EQ(entry->addr, from);
    EXPECT_EQ(entry->node_id, initiator);
    EXPECT_EQ(entry->session->session_id(), keys->session_id);
    EXPECT_EQ(r.d->peer_addrs->get(initiator), from);
    EXPECT_EQ(r.d->router->table()->route(initiator)->next_hop, from);
    // Direct-peer bookkeeping is not done for a routed peer.
    EXPECT_FALSE(r.d->addr_to_peer->contains(from));
    EXPECT_FALSE(r.d->failure_detector->state(initiator));
}

TEST(RoutedHandshake, BadFirstMessagesAreDroppedWithoutReplyOrState) {
    Rig r;
    r.f.start(*r.d);
    const std::uint64_t bad = 0x0000'0042'0000'0077ull;
    struct Case {
        const char* name;
        std::function<void(RoutedInitiatorOptions&)> bend;
    };
    const std::vector<Case> cases = {
        {"empty payload", [](auto& o) { o.payload = std::vector<std::uint8_t>{}; }},
        {"seven-byte payload", [](auto& o) { o.payload = std::vector<std::uint8_t>(7, 0x77); }},
        {"source differs from the id", [](auto& o) { o.source = static_cast<std::uint32_t>(o.initiator_id) ^ 1; }},
        {"id differs from the source", [](auto& o) { o.payload = std::vector<std::uint8_t>{0x78, 0, 0, 0, 0x42, 0, 0, 0}; }},
        {"wrong pre-shared key", [](auto& o) { o.psk = psk_bytes(8); }},
        {"wrong prologue", [](auto& o) { o.prologue_responder = o.responder_id + 1; }},
    };
    std::uint64_t good = 0x5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = r.options(bad);
        c.bend(o);
        auto init = RoutedInitiator::create(o);
        ASSERT_TRUE(init);
        r.send(init->first_datagram());
        // The first reply the relay sees is the one for the good handshake sent afterwards.
        ASSERT_TRUE(r.handshake(++good));
        EXPECT_FALSE(r.d->peers->contains(bad));
        EXPECT_FALSE(r.d->peer_addrs->contains(bad));
        EXPECT_FALSE(r.d->router->table()->route(bad));
    }
    // Further payload bytes after the id are ignored.
    auto o = r.options(0x6000);
    o.payload = std::vector<std::uint8_t>{0, 0x60, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE};
    auto init = RoutedInitiator::create(o);
    ASSERT_TRUE(init);
    r.send(init->first_datagram());
    auto reply = next_routed(r.f, *r.relay);  // the peers registered above get heartbeats and pingwaves
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::move(*init).finish(reply->bytes.span()));
}

TEST(RoutedHandshake, KnownPeersAreReplacedOnlyWhenReachedByConnectAndIdle) {
    // A session touched just before its case stays recently active however slowly the handshake is
    // handled, and no silent peer is declared failed (and its route moved) meanwhile.
    auto steady = kiv::test::small_config();
    steady.session_timeout = 20s;
    Rig r(steady);
    auto accepted = r.f.add(), reached = r.f.add();
    ASSERT_TRUE(accepted && reached);
    ASSERT_TRUE(r.f.join(*accepted, *r.d));  // d accepted: all-zero static key
    ASSERT_TRUE(r.f.join(*r.d, *reached));   // d connected: the real static key
    r.f.start(*r.d);
    const auto session_timeout = r.d->config.session_timeout;
    const std::uint64_t idle_ns = clock::unix_ns() - 2 * saturating_nanos(session_timeout);

    struct Case {
        const char* name;
        std::shared_ptr<MeshNode> known;
        bool idle;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"accepted, idle", accepted, true, false},
        {"connected, recently active", reached, false, false},
        {"connected, idle", reached, true, true},
    };
    std::uint64_t marker = 0x7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = r.d->peers->get(c.known->node_id);
        ASSERT_TRUE(before);
        if (c.idle) {
            before->session->touch_at(idle_ns);
        } else {
            before->session->touch();
        }
        auto init = RoutedInitiator::create(r.options(c.known->node_id));
        ASSERT_TRUE(init);
        r.send(init->first_datagram());
        if (c.replaced) {
            // The reply follows the route d already had to the peer, not the relay's address.
            auto reply = next_routed(r.f, *c.known);
            ASSERT_TRUE(reply);
            auto keys = std::move(*init).finish(reply->bytes.span());
            ASSERT_TRUE(keys) << keys.error() << " from " << reply->from.to_string();
            const auto after = r.d->peers->get(c.known->node_id);
            EXPECT_EQ(after->session->session_id(), keys->session_id);
            EXPECT_EQ(after->addr, r.relay->local_addr());
            EXPECT_EQ(after->static_key, StaticKey{});
        } else {
            ASSERT_TRUE(r.handshake(++marker));  // no reply came first
            const auto after = r.d->peers->get(c.known->node_id);
            EXPECT_EQ(after->session, before->session);
            EXPECT_EQ(after->addr, before->addr);
        }
    }
}

TEST(RoutedHandshake, FailedReplySendUndoesTheRegistration) {
    Rig r;
    r.f.start(*r.d);
    const std::uint64_t initiator = 0x8001;
    // A route to the initiator through an IPv6 address, which the IPv4 node socket cannot reach.
    r.d->router->table()->add_route(initiator, *SocketAddr::parse("[::1]:9"));
    auto init = RoutedInitiator::create(r.options(initiator));
    ASSERT_TRUE(init);
    r.send(init->first_datagram());
    ASSERT_TRUE(r.handshake(0x8002));  // the first one has been handled by now
    EXPECT_TRUE(wait_until([&] {
        return !r.d->peers->contains(initiator) && !r.d->peer_addrs->contains(initiator) &&
               !r.d->router->table()->route(initiator);
    }));
}

TEST(RoutedHandshake, RollbackLeavesEntriesThatNowPointElsewhere) {
    MeshFixture f;
    auto n = f.add();
    ASSERT_TRUE(n);
    const SocketAddr mine = *SocketAddr::parse("127.0.0.1:4001");
    const SocketAddr other = *SocketAddr::parse("127.0.0.1:4002");
    auto routes = n->router->table();
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced meanwhile" : "still ours");
        const std::uint64_t id = replaced ? 0x9002 : 0x9001;
        const SocketAddr now_at = replaced ? other : mine;
        n->peers->insert(id, PeerEntry{now_at, nullptr, id, {}});
        n->peer_addrs->insert(id, now_at);
        routes->add_route(id, now_at);
        {
            PeerRegistrationGuard armed(mine, n->peers, n->peer_addrs, routes, id);
        }
        EXPECT_EQ(n->peers->contains(id), replaced);
        EXPECT_EQ(n->peer_addrs->contains(id), replaced);
        EXPECT_EQ(routes->route(id).has_value(), replaced);
    }
    // A disarmed guard only lets go.
    n->peers->insert(0x9003, PeerEntry{mine, nullptr, 0x9003, {}});
    {
        PeerRegistrationGuard sent(mine, n->peers, n->peer_addrs, routes, 0x9003);
        sent.disarm();
    }
    EXPECT_TRUE(n->peers->contains(0x9003));
}

TEST(RoutedHandshake, AJoinThroughAPeerCompletesDuringAFloodFromStrangers) {
    Rig r;
    ASSERT_TRUE(r.f.join(*r.relay, *r.d));  // the honest join comes through a direct peer of d
    r.f.start(*r.d);
    // First messages without the right key: each still costs d its Diffie-Hellman work to refuse.
    std::vector<std::vector<std::uint8_t>> bogus;
    for (std::uint64_t i = 0; i < 64; ++i) {
        auto o = r.options(0xB000 + i);
        o.psk = psk_bytes(8);
        bogus.push_back(RoutedInitiator::create(o)->first_datagram());
    }
    const Strangers strangers(r.f, 8);
    kiv::test::FloodThread flood(strangers.fds(), r.d->local_addr(), std::move(bogus), 20'000);
    // Half a second of it: answered, these alone would keep d busy for longer than they took to come.
    ASSERT_TRUE(wait_until([&] { return flood.sent() >= 10'000; }));
    // The flood fills d's socket, so the honest first message may be dropped: it is sent again
    // every half second. The reply normally comes within milliseconds.
    auto keys = r.handshake(0xC0FFEE, 500ms);
    flood.stop();
    ASSERT_TRUE(keys);
    EXPECT_TRUE(r.d->peers->contains(0xC0FFEE));
    EXPECT_GT(r.d->refusals->routed_handshakes_limited.load(), 0u);
}

TEST(RoutedHandshake, AFloodOfRegistrationsLeavesTheNodeBounded) {
    Rig r;
    r.f.start(*r.d);
    // With the right key and twice as many initiators as routed peers may be: every one answered
    // would register a new peer.
    std::vector<std::vector<std::uint8_t>> good;
    for (std::uint64_t i = 0; i < 2 * RoutedPeers::MAX; ++i)
        good.push_back(RoutedInitiator::create(r.options(0x1'0000'0000 + i))->first_datagram());
    const auto rss_before = kiv::test::resident_bytes();
    {
        const Strangers strangers(r.f, 8);
        kiv::test::FloodThread flood(strangers.fds(), r.d->local_addr(), std::move(good), 20'000);
        ASSERT_TRUE(wait_until([&] { return flood.sent() >= 20'000; }));
    }
    // Everything sent before the marker has been handled once it is answered. The flood's last
    // datagrams may still be taking the handshake rate when it comes: it goes again every half
    // second until a fresh second lets it through.
    ASSERT_TRUE(r.handshake(0x5000, 500ms));
    EXPECT_GT(r.d->refusals->routed_handshakes_limited.load(), 0u);
    EXPECT_LE(r.d->routed_peers->size(), RoutedPeers::MAX);
    EXPECT_LE(r.d->peers->size(), RoutedPeers::MAX + 1);
    const auto rss_after = kiv::test::resident_bytes();
    if (kiv::test::kResidentMemoryMeaningful) {
        EXPECT_LT(rss_after - std::min(rss_after, rss_before), 32ull << 20);
    }
}

TEST(RoutedHandshake, RotationOutcome) {
    const auto keys = transport::SessionKeys{};
    auto session = transport::KivSession::create(transport::SessionKeys(keys), *SocketAddr::parse("127.0.0.1:1"), 1, false);
    StaticKey known{};
    known[0] = 1;
    const PeerEntry entry{*SocketAddr::parse("127.0.0.1:1"), session, 5, known};
    const std::uint64_t now = 1'000'000'000'000ull;
    const auto t = 100ms;
    const std::uint64_t t_ns = 100'000'000ull;
    struct Case {
        const char* name;
        StaticKey key;
        std::uint64_t last_activity;
        std::uint64_t now;
        RotationOutcome outcome;
    };
    using enum RotationOutcome;
    const std::vector<Case> cases = {
        {"same key", known, 0, now, Keep},
        {"other key, idle exactly the time-out", StaticKey{}, now - t_ns, now, Reject},
        {"other key, idle longer", StaticKey{}, now - t_ns - 1, now, Replace},
        {"other key, activity ahead of the clock", StaticKey{}, now + 5, now, Reject},
        {"other key, clock before 1970", StaticKey{}, 0, 0, Reject},
    };
    for (const auto& c : cases) {
        session->touch_at(c.last_activity);
        EXPECT_EQ(routed_rotation_outcome(entry, c.key, t, c.now), c.outcome) << c.name;
    }
}

TEST(RoutedHandshake, FullJoinThroughARelayNode) {
    MeshFixture f;
    auto initiator = f.add(), relay = f.add(), d = f.add();
    ASSERT_TRUE(initiator && relay && d);
    ASSERT_TRUE(f.join(*relay, *d));
    f.start(*relay);
    f.start(*d);
    relay->router->table()->add_route(initiator->node_id, initiator->local_addr());  // the way back

    auto o = RoutedInitiatorOptions{};
    o.initiator_id = initiator->node_id;
    o.responder_id = d->node_id;
    o.responder_public = d->static_public_key();
    o.psk = psk_bytes();
    auto init = RoutedInitiator::create(o);
    ASSERT_TRUE(init);
    ASSERT_TRUE(f.run(initiator->socket->send_to(init->first_datagram(), relay->local_addr())));
    auto reply = next_datagram(f, *initiator);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, relay->local_addr());
    EXPECT_EQ(reply->bytes.data()[rt_hdr::HOP_COUNT], 1);
    auto keys = std::move(*init).finish(reply->bytes.span());
    ASSERT_TRUE(keys) << keys.error();

    const auto entry = d->peers->get(initiator->node_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->addr, relay->local_addr());
    EXPECT_EQ(entry->session->session_id(), keys->session_id);

    // Traffic on the new session travels the same way: wrapped for D, forwarded by the relay, and
    // matched at D by session id, since no address of D's peers names the initiator.
    const std::uint64_t stream = 7;
    const std::string events[] = {R"({"n":1})", R"({"n":2})"};
    ASSERT_TRUE(f.run(initiator->socket->send_to(
        kiv::test::routed_data_packet(*keys, static_cast<std::uint32_t>(initiator->node_id), d->node_id, stream, events),
        relay->local_addr())));
    const auto shard = static_cast<std::uint16_t>(stream % d->config.num_shards);
    std::vector<StoredEvent> got;
    ASSERT_TRUE(wait_until([&] {
        auto r = f.run(d->poll_shard(shard, std::nullopt, 100));
        for (auto& e : r->events) got.push_back(std::move(e));
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].raw.to_string(), events[0]);
    EXPECT_EQ(got[1].raw.to_string(), events[1]);
}

}  // namespace
}  // namespace kiv::mesh
