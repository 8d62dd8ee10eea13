// Direct handshakes between real nodes on loopback: registration, failures, retries, the
// accept/start interlock, and a peer in another process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mesh/node.hpp"
#include "mesh/prologue.hpp"
#include "runtime/time.hpp"
#include "support/child_node.hpp"
#include "support/fault_relay.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/builder.hpp"
#include "transport/failure_detector.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "transport/support/loopback.hpp"
#include "util/hex.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::small_config;

TEST(Prologue, LabelThenLow32BitsOfBothIds) {
    const Prologue p = handshake_prologue(0xAAAA'BBBB'1122'3344ull, 0x0000'0001'5566'7788ull);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 16), kHandshakeLabel);
    EXPECT_EQ(hex::encode(std::span(p).subspan(16)), "44332211000000008877665500000000");
    EXPECT_EQ(handshake_prologue(0x1'0000'0002ull, 3), handshake_prologue(0x2, 3));
}

TEST(Handshake, ConnectAndAcceptRegisterThePeerOnBothSides) {
    MeshFixture f;
    auto [a, b] = f.joined_pair();
    ASSERT_TRUE(a && b);

    struct Side {
        MeshNode& self;
        MeshNode& other;
        StaticKey expected_static;
    };
    for (const Side s : {Side{*a, *b, b->static_public_key()}, Side{*b, *a, StaticKey{}}}) {
        auto entry = s.self.peers->get(s.other.node_id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->node_id, s.other.node_id);
        EXPECT_EQ(entry->addr, s.other.local_addr());
        EXPECT_EQ(entry->static_key, s.expected_static);
        ASSERT_TRUE(entry->session);
        EXPECT_EQ(entry->session->peer_addr(), s.other.local_addr());
        EXPECT_EQ(s.self.addr_to_peer->get(s.other.local_addr()), s.other.node_id);
        EXPECT_EQ(s.self.peer_addrs->get(s.other.node_id), s.other.local_addr());
        const auto route = s.self.router->table()->route(s.other.node_id);
        ASSERT_TRUE(route);
        EXPECT_EQ(route->next_hop, s.other.local_addr());
        EXPECT_EQ(route->metric, 1);
        EXPECT_TRUE(s.self.proximity->node(capability::proximity_id(s.other.node_id)));
        const auto health = s.self.failure_detector->state(s.other.node_id);
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, transport::NodeStatus::Healthy);
    }
    // Both sides hold the same session.
    EXPECT_EQ(a->peers->get(b->node_id)->session->session_id(), b->peers->get(a->node_id)->session->session_id());
}

TEST(Handshake, FailuresAndRetries) {
    struct Case {
        const char* name;
        std::uint8_t initiator_psk;
        std::uint64_t id_delta;  // added to the id the responder expects
        std::uint64_t retries;
        bool succeeds;
    };
    const Case cases[] = {
        {"wrong pre-shared key", 9, 0, 1, false},
        {"wrong expected id", 7, 1, 1, false},
        {"id differing in the high 32 bits only", 7, 1ull << 32, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshFixture f;
        auto acfg = small_config();
        acfg.psk = kiv::test::test_psk(c.initiator_psk);
        // A failing attempt waits out the whole timeout; one that must succeed gets a long one.
        acfg.handshake_timeout = c.succeeds ? 5s : 1s;
        acfg.handshake_retries = c.retries;
        auto bcfg = small_config();
        bcfg.handshake_timeout = c.succeeds ? 10s : 1s;  // a refused message 1 leaves the responder waiting
        bcfg.handshake_retries = c.retries;
        auto a = f.add(acfg);
        auto b = f.add(bcfg);
        ASSERT_TRUE(a && b);
        auto accepted = f.runtime().spawn(b->accept(a->node_id + c.id_delta));
        auto connected = f.run(a->connect(b->local_addr(), b->static_public_key(), b->node_id));
        auto acc = f.run(accepted.join());
        ASSERT_TRUE(acc);
        EXPECT_EQ(connected.has_value(), c.succeeds);
        EXPECT_EQ(acc->has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(connected.error().display(), "connection error: handshake timeout");
            // The responder read a message 1 that did not match, then waited in vain for another.
            EXPECT_EQ(acc->error().kind(), AdapterError::Kind::Connection);
            EXPECT_EQ(b->peers->size(), 0u);
            EXPECT_EQ(a->peers->size(), 0u);
        }
    }
}

TEST(Handshake, BogusFirstMessagesCostTheResponderNothing) {
    MeshFixture f;
    auto a = f.add(), b = f.add();
    ASSERT_TRUE(a && b);
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto here = *SocketAddr::parse(transport::testing::loopback_any());
    ASSERT_EQ(::bind(raw, here.data(), here.size()), 0);
    const SocketAddr to = b->local_addr();
    // A message 1 made with the wrong key, for the wrong ids, or not a Noise message at all.
    auto message1 = [&](std::uint8_t psk, std::uint64_t initiator) {
        auto hs = transport::NoiseHandshake::initiator_with_prologue(
            kiv::test::test_psk(psk).span(), b->static_public_key(), handshake_prologue(initiator, b->node_id));
        return *hs->write_message();
    };
    const std::vector<std::uint8_t> bogus[] = {
        message1(9, a->node_id),
        message1(7, a->node_id + 1),
        std::vector<std::uint8_t>(48, 0xEE),
        {},
    };
    auto accepted = f.runtime().spawn(b->accept(a->node_id));
    for (int i = 0; i < 100; ++i) {
        const auto& m = bogus[i % std::size(bogus)];
        const Bytes packet = transport::PacketBuilder{transport::Key()}.build_handshake(m);
        ASSERT_EQ(::sendto(raw, packet.data(), packet.size(), 0, to.data(), to.size()), static_cast<ssize_t>(packet.size()));
    }
    ::close(raw);
    EXPECT_EQ(b->peers->size(), 0u);
    auto connected = f.run(a->connect(b->local_addr(), b->static_public_key(), b->node_id));
    ASSERT_TRUE(connected) << connected.error().display();
    auto acc = f.run(accepted.join());
    ASSERT_TRUE(acc && *acc) << (acc ? acc->error().display() : "");
    EXPECT_EQ(**acc, a->local_addr());
    EXPECT_EQ(b->peers->size(), 1u);
}

TEST(Handshake, AttemptsAndSleepsOnAnUnreachablePeer) {
    MeshFixture f;
    auto silent = f.add();  // never answers: nobody reads its socket
    ASSERT_TRUE(silent);
    struct Case {
        std::uint64_t retries;
        std::uint64_t attempts;
        std::chrono::milliseconds at_least;  // the waits plus the sleeps between attempts
    };
    for (const auto& c : {Case{0, 1, 100ms}, Case{1, 1, 100ms}, Case{3, 3, 300ms + 300ms}}) {
        SCOPED_TRACE(c.retries);
        auto cfg = small_config();
        cfg.handshake_timeout = 100ms;
        cfg.handshake_retries = c.retries;
        auto a = f.add(cfg);
        ASSERT_TRUE(a);
        kiv::test::FaultRelay relay(a->local_addr(), silent->local_addr());
        const auto t0 = std::chrono::steady_clock::now();
        auto r = f.run(a->connect(relay.port_for_a(), silent->static_public_key(), silent->node_id));
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "connection error: handshake timeout");
        EXPECT_GE(took, c.at_least);
        EXPECT_TRUE(kiv::test::wait_until([&] { return relay.counters(kiv::test::FaultRelay::AtoB).received >= c.attempts; }));
        EXPECT_EQ(relay.counters(kiv::test::FaultRelay::AtoB).received, c.attempts);
    }
}

TEST(Handshake, LostFirstMessageIsRetried) {
    MeshFixture f;
    auto acfg = small_config();
    // Long enough that the second attempt is answered within it even on a loaded machine (the
    // fixture's 5 s); a third message 1 would mean the answer was given up on.
    acfg.handshake_timeout = 5s;
    auto bcfg = small_config();
    bcfg.handshake_timeout = 30s;  // the responder outwaits the initiator's first attempt
    auto a = f.add(acfg);
    auto b = f.add(bcfg);
    ASSERT_TRUE(a && b);
    kiv::test::FaultRelay relay(a->local_addr(), b->local_addr());
    relay.drop_next(kiv::test::FaultRelay::AtoB, 1);
    const auto b_seen_by_a = relay.port_for_a();
    auto accepted = f.runtime().spawn(b->accept(a->node_id));
    auto connected = f.run(a->connect(b_seen_by_a, b->static_public_key(), b->node_id));
    ASSERT_TRUE(connected) << connected.error().display();
    auto acc = f.run(accepted.join());
    ASSERT_TRUE(acc && *acc);
    EXPECT_EQ(**acc, relay.port_for_b());
    EXPECT_EQ(relay.counters(kiv::test::FaultRelay::AtoB).received, 2u);  // message 1 twice
}

TEST(Handshake, AcceptAndStartNeverBothGoAhead) {
    MeshFixture f;
    auto n = f.add();
    ASSERT_TRUE(n);
    for (int i = 0; i < 500; ++i) {
        n->started.store(false);
        std::atomic<bool> go{false};
        bool accepted = false, started = false;
        std::thread t1([&] {
            while (!go) {
            }
            accepted = n->begin_accept();
        });
        std::thread t2([&] {
            while (!go) {
            }
            started = n->claim_start();
        });
        go = true;
        t1.join();
        t2.join();
        // Each side announces itself before it looks at the other, so under a close race both can
        // back off; what must never happen is both going ahead.
        ASSERT_FALSE(accepted && started) << "round " << i;
        if (accepted) n->end_accept();
        ASSERT_EQ(n->pending_accepts.load(), 0u);
    }
    n->started.store(false);
}

TEST(Handshake, AcceptAfterStartIsRefusedAtOnce) {
    MeshFixture f;
    auto n = f.add();
    ASSERT_TRUE(n);
    f.start_all();
    auto r = f.run(n->accept(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AdapterError::Kind::Fatal);
    EXPECT_EQ(r.error().message(),
              "Mesh::accept called after start() — the dispatch loop is already consuming inbound packets and would "
              "race the responder handshake. Call accept() for every peer BEFORE invoking start().");
    EXPECT_EQ(n->pending_accepts.load(), 0u);
}

TEST(Handshake, AfterStartTheAnswerArrivesThroughTheReceiveLoopFromThePeerOnly) {
    MeshFixture f;
    auto a = f.add();  // the fixture's long handshake timeout: this join must succeed on a loaded machine
    auto b = f.add();
    ASSERT_TRUE(a && b);
    f.start(*a);
    ASSERT_TRUE(f.join(*a, *b));  // b answers to where message 1 came from: a's own address
    EXPECT_EQ(a->pending_handshakes->size(), 0u);

    // Message 1 goes to x, which hands it to a fresh node c from y; c's answer reaches the started
    // node d from y, not from the address d is waiting on, and is dropped. This attempt is meant
    // to fail, so its timeout is short.
    auto cfg = small_config();
    cfg.handshake_timeout = 300ms;
    cfg.handshake_retries = 1;
    auto d = f.add(cfg);
    auto c = f.add();
    ASSERT_TRUE(d && c);
    f.start(*d);
    auto udp = [&] {
        return *f.run(transport::KivSocket::with_config({*SocketAddr::parse(transport::testing::loopback_any()), 65536, 65536}));
    };
    auto x = udp(), y = udp();
    auto accepted = f.runtime().spawn(c->accept(d->node_id));
    auto detour = f.runtime().spawn([](std::shared_ptr<transport::KivSocket> x, std::shared_ptr<transport::KivSocket> y,
                                       SocketAddr c_addr, SocketAddr d_addr) -> rt::Task<void> {
        auto m1 = co_await rt::timeout(5s, x->recv_from());
        if (!m1 || !*m1) co_return;
        (void)co_await y->send_to((*m1)->bytes.span(), c_addr);
        auto m2 = co_await rt::timeout(5s, y->recv_from());
        if (!m2 || !*m2) co_return;
        (void)co_await y->send_to((*m2)->bytes.span(), d_addr);
    }(x, y, c->local_addr(), d->local_addr()));
    auto r = f.run(d->connect(x->local_addr(), c->static_public_key(), c->node_id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "connection error: handshake timeout");
    EXPECT_FALSE(d->peers->contains(c->node_id));
    EXPECT_EQ(d->pending_handshakes->size(), 0u);
    (void)f.run(detour.join());
    (void)f.run(accepted.join());
}

// A host may give up on a handshake while it waits (Ctrl-C in the Python module cancels the task):
// nothing of it may stay behind, and the node joins the peer afterwards as usual.
TEST(Handshake, CancelledWhileWaitingLeavesNothingBehind) {
    MeshFixture f;
    auto silent = *f.run(transport::KivSocket::with_config({*SocketAddr::parse(transport::testing::loopback_any()), 65536, 65536}));
    for (const bool started : {false, true}) {
        auto a = f.add(), b = f.add();
        ASSERT_TRUE(a && b);
        if (started) f.start(*a);
        auto connecting = f.runtime().spawn(a->connect(silent->local_addr(), b->static_public_key(), 77));
        auto accepting = f.runtime().spawn(b->accept(a->node_id));
        // Once its first message has arrived the connect waits for the answer, with its slot in
        // place (before start it also reads the socket itself).
        auto first = f.run(rt::timeout(20s, silent->recv_from()));
        ASSERT_TRUE(first && *first) << started;
        EXPECT_EQ(a->pending_handshakes->size(), 1u);
        connecting.abort();
        accepting.abort();
        EXPECT_FALSE(f.run(connecting.join()));
        EXPECT_FALSE(f.run(accepting.join()));
        EXPECT_EQ(a->pending_handshakes->size(), 0u) << started;
        EXPECT_EQ(a->handover->readers.load(), 0) << started;
        EXPECT_EQ(b->pending_accepts.load(), 0u);
        EXPECT_EQ(a->peers->size(), 0u);
        EXPECT_EQ(b->peers->size(), 0u);
        ASSERT_TRUE(f.join(*a, *b)) << started;
        EXPECT_TRUE(a->peers->contains(b->node_id) && b->peers->contains(a->node_id));
    }
}

TEST(Handshake, ReconnectingReplacesEntryAndSession) {
    MeshFixture f;
    auto [a, b] = f.joined_pair();
    ASSERT_TRUE(a && b);
    const auto first = a->peers->get(b->node_id)->session;
    ASSERT_TRUE(f.join(*a, *b));
    const auto second = a->peers->get(b->node_id)->session;
    EXPECT_NE(first, second);
    EXPECT_NE(first->session_id(), second->session_id());
    EXPECT_EQ(a->peers->size(), 1u);
}

TEST(Handshake, AcrossProcesses) {
    kiv::test::ChildNode child(KIV_MESH_CHILD);
    ASSERT_TRUE(child.started());
    MeshFixture f;
    auto a = f.add();
    ASSERT_TRUE(a);
    auto r = f.join_child(*a, child);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, child.node_id());
    EXPECT_EQ(child.read_line(), "accepted " + a->local_addr().to_string());
}

}  // namespace
}  // namespace kiv::mesh
