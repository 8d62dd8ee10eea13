// A started node's connect takes the peer's answer from the receive loop, and the loop reads the
// next datagram only once that connect has entered the session or given up on the answer: what the
// accepting peer sends right behind its answer is not dropped for want of a session, and an answer
// that does not read stops nothing. A connect begun before start that is still reading the socket
// when the node starts hands the socket over: its answer comes through the receive loop, and what it
// kept for start is taken in at once.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "channel_rig.hpp"
#include "mesh/node.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/builder.hpp"
#include "transport/socket.hpp"
#include "transport/support/loopback.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::wait_until;
using transport::SocketAddr;

// The accepting node pushes its stored announcement as soon as its side of the handshake is done,
// which is right behind its answer.
TEST(ConnectAfterStart, WhatThePeerSendsRightBehindItsAnswerArrives) {
    MeshFixture f;
    auto p = f.add(test::steady_config());
    ASSERT_TRUE(p);
    f.start(*p);
    for (int join = 0; join < 20; ++join) {
        auto s = f.add(test::steady_config());
        ASSERT_TRUE(s);
        capability::CapabilitySet caps;
        caps.tags = {"join-" + std::to_string(join)};
        ASSERT_TRUE(f.run(s->announce_capabilities(caps)));
        // The accepting side's host does not wait for the connect to return.
        auto connected = f.runtime().spawn(p->connect(s->local_addr(), s->static_public_key(), s->node_id));
        ASSERT_TRUE(f.run(s->accept(p->node_id))) << join;
        auto joined = f.run(connected.join());
        ASSERT_TRUE(joined && *joined) << join;
        EXPECT_TRUE(wait_until([&] { return p->capability_index->get(s->node_id).has_value(); })) << join;
    }
}

TEST(ConnectAfterStart, AnAnswerThatDoesNotReadHoldsNothingUp) {
    test::ChannelRig r(1, [](MeshNodeConfig& c) {
        c.handshake_retries = 1;
        // A loop held up until this time-out would leave the subscribe below unanswered within its
        // own 2 s.
        c.handshake_timeout = 30s;
    });
    r.add_channel("news");
    r.start_all();
    auto stranger = *r.f.run(
        transport::KivSocket::with_config({*SocketAddr::parse(transport::testing::loopback_any()), 65536, 65536}));
    auto connecting = r.f.runtime().spawn(r.pub->connect(stranger->local_addr(), r.subs[0]->static_public_key(), 77));
    auto first = r.f.run(rt::timeout(20s, stranger->recv_from()));
    ASSERT_TRUE(first && *first);
    const std::vector<std::uint8_t> garbage(48, 0xEE);
    const Bytes answer = transport::PacketBuilder{transport::Key()}.build_handshake(garbage);
    ASSERT_TRUE(r.f.run(stranger->send_to(answer.span(), r.pub->local_addr())));
    auto joined = r.f.run(connecting.join());
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().message().rfind("read_message failed: ", 0), 0u) << joined->error().message();

    auto subscribed = r.subscribe(*r.subs[0], "news");
    EXPECT_TRUE(subscribed) << test::failure_text(subscribed);
}

TEST(ConnectAfterStart, AConnectStillReadingWhenTheNodeStartsHandsTheSocketOver) {
    MeshFixture f;
    auto quiet = [] {
        auto c = test::steady_config();
        c.heartbeat_interval = 60s;  // no datagram of their own comes along to move things on
        c.session_timeout = 600s;
        c.handshake_timeout = 30s;   // an answer lost to the receive loop would cost this
        c.handshake_retries = 1;
        return c;
    };
    auto a = f.add(quiet()), b = f.add(quiet()), c = f.add(quiet());
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(f.join(*a, *c));
    f.start(*c);
    auto h = c->open_stream(a->node_id, 4, StreamConfig{0, 1, false});  // shard 0, no window
    ASSERT_TRUE(h);

    // a connects to b through a socket of the test's, which holds the first message back.
    auto go_between = *f.run(
        transport::KivSocket::with_config({*SocketAddr::parse(transport::testing::loopback_any()), 65536, 65536}));
    auto accepting = f.runtime().spawn(b->accept(a->node_id));
    auto connecting = f.runtime().spawn(a->connect(go_between->local_addr(), b->static_public_key(), b->node_id));
    auto first = f.run(rt::timeout(20s, go_between->recv_from()));
    ASSERT_TRUE(first && *first);

    // c's first event reaches a while the connect reads a's socket: kept for start.
    ASSERT_TRUE(f.run(c->send_on_stream(*h, {Bytes::copy_from("kept")})));
    ASSERT_TRUE(wait_until([&] { return a->held->size() == 1; }));
    f.start(*a);
    ASSERT_TRUE(f.run(c->send_on_stream(*h, {Bytes::copy_from("after start")})));
    std::vector<std::string> got;
    EXPECT_TRUE(wait_until([&] {
        for (const auto& e : a->poll_shard_now(0, 10).events) got.emplace_back(e.raw.view());
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"kept", "after start"}));

    // Now b answers, through the go-between, to a node that has started since it asked.
    ASSERT_TRUE(f.run(go_between->send_to((*first)->bytes.span(), b->local_addr())));
    auto answer = f.run(rt::timeout(20s, go_between->recv_from()));
    ASSERT_TRUE(answer && *answer);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.run(go_between->send_to((*answer)->bytes.span(), a->local_addr())));
    auto joined = f.run(connecting.join());
    ASSERT_TRUE(joined && *joined) << (joined ? joined->error().display() : "aborted");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_TRUE(f.run(accepting.join()));
}

}  // namespace
}  // namespace kiv::mesh
