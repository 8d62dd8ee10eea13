// A node that joins its peers one after another before it starts keeps what its running peers send
// it meanwhile, and takes it in once it starts: nothing sent after a peer's join is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "mesh/held_datagrams.hpp"
#include "mesh/node.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/builder.hpp"
#include "transport/session.hpp"
#include "transport/support/loopback.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::wait_until;

// Only the joining node itself could lose any of a join's traffic.
MeshNodeConfig roomy() { return kiv::test::roomy_config(); }

Bytes numbered(int i) { return Bytes::copy_from(std::to_string(i) + std::string(100, '.')); }

// The numbers of the events the node has received on shard 0 so far.
void take_numbers(MeshFixture& f, MeshNode& node, std::vector<int>& into) {
    auto polled = f.run(node.poll_shard(0, std::nullopt, 100000));
    for (const auto& e : polled->events) {
        int n = -1;
        std::from_chars(e.raw.view().data(), e.raw.view().data() + e.raw.size(), n);
        into.push_back(n);
    }
}

TEST(Join, WhatARunningPeerSendsDuringTheJoinArrivesOnceAndInOrderAfterStart) {
    enum class Way { Accept, Connect };
    constexpr int kEvents = 1500;
    constexpr std::uint64_t stream = 4;  // shard 0
    for (const Way way : {Way::Accept, Way::Connect}) {
        SCOPED_TRACE(way == Way::Accept ? "joined by accepting" : "joined by connecting");
        MeshFixture f;
        auto joiner = f.add(roomy()), first = f.add(roomy()), second = f.add(roomy()), third = f.add(roomy());
        ASSERT_TRUE(joiner && first && second && third);
        f.start(*first);

        // The first peer is running: it connects and streams at once, under its window.
        auto accepted = f.runtime().spawn(joiner->accept(first->node_id));
        ASSERT_TRUE(f.run(first->connect(joiner->local_addr(), joiner->static_public_key(), joiner->node_id)));
        ASSERT_TRUE(f.run(accepted.join()));
        const auto h = first->open_stream(joiner->node_id, stream, StreamConfig{});
        ASSERT_TRUE(h);
        std::atomic<int> sent{0};
        std::atomic<bool> stop{false};
        std::jthread sender([&] {
            for (int i = 0; i < kEvents && !stop.load(); ++i) {
                auto r = f.run(first->send_with_retry(*h, {numbered(i)}, 1000));
                if (!r) {
                    ADD_FAILURE() << "event " << i << ": " << r.error().display();
                    return;
                }
                sent.store(i + 1);
            }
        });
        struct StopFirst {  // a failed assertion below ends the sender before it is joined
            std::atomic<bool>& stop;
            ~StopFirst() { stop.store(true); }
        } stop_first{stop};
        ASSERT_TRUE(wait_until([&] { return sent.load() > 0; }));

        // The joiner takes in the two others one after another, each answering a while later, and
        // reads its socket all the while.
        for (MeshNode* peer : {second.get(), third.get()}) {
            if (way == Way::Accept) {
                auto accepting = f.runtime().spawn(joiner->accept(peer->node_id));
                std::this_thread::sleep_for(300ms);
                ASSERT_TRUE(f.run(peer->connect(joiner->local_addr(), joiner->static_public_key(), joiner->node_id)));
                ASSERT_TRUE(f.run(accepting.join()));
            } else {
                auto connecting = f.runtime().spawn(
                    joiner->connect(peer->local_addr(), peer->static_public_key(), peer->node_id));
                std::this_thread::sleep_for(300ms);
                ASSERT_TRUE(f.run(peer->accept(joiner->node_id)));
                ASSERT_TRUE(f.run(connecting.join()));
            }
        }
        const int sent_before_start = sent.load();
        f.start(*joiner);

        // The joiner's host takes what comes while the rest is sent: the stream's credit comes back
        // as it takes the events.
        std::vector<int> got;
        wait_until([&] {
            take_numbers(f, *joiner, got);
            return !got.empty() && got.back() == kEvents - 1;
        });
        sender.join();
        std::vector<int> want(kEvents);
        for (int i = 0; i < kEvents; ++i) want[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(got, want) << got.size() << " of " << kEvents << " events came; " << sent_before_start
                             << " had been sent before the start";
        EXPECT_TRUE(joiner->held->empty());
        EXPECT_EQ(joiner->held->dropped(), 0u);
    }
}

TEST(Join, OnlyPacketsOfTheNodesOwnSessionsAreKept) {
    MeshFixture f;
    auto joiner = f.add(), first = f.add(), second = f.add();
    ASSERT_TRUE(joiner && first && second);
    ASSERT_TRUE(f.join(*first, *joiner));  // neither runs: no heartbeats come in between
    const std::uint64_t sid = joiner->peers->get(first->node_id)->session->session_id();
    auto accepting = f.runtime().spawn(joiner->accept(second->node_id));

    // From a stranger: garbage, and a packet of a session the joiner does not have.
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto here = *SocketAddr::parse(transport::testing::loopback_any());
    ASSERT_EQ(::bind(raw, here.data(), here.size()), 0);
    const Bytes sealed = transport::PacketBuilder{transport::Key()}.build(4, 0, std::vector{Bytes::copy_from("x")}, 0);
    std::vector<std::uint8_t> unknown(sealed.data(), sealed.data() + sealed.size());
    transport::put_u64(unknown.data() + transport::hdr::SESSION_ID, sid ^ 1);
    std::vector<std::uint8_t> garbage(100, 0xEE);
    const SocketAddr to = joiner->local_addr();
    for (const auto* d : {&garbage, &unknown})
        ASSERT_EQ(::sendto(raw, d->data(), d->size(), 0, to.data(), to.size()), static_cast<ssize_t>(d->size()));
    ::close(raw);
    // From the joined peer: one event on a stream.
    const auto h = first->open_stream(joiner->node_id, 4, StreamConfig{});
    ASSERT_TRUE(h && f.run(first->send_on_stream(*h, {numbered(7)})));

    ASSERT_TRUE(wait_until([&] { return joiner->held->size() == 1; }));
    ASSERT_TRUE(f.run(second->connect(joiner->local_addr(), joiner->static_public_key(), joiner->node_id)));
    ASSERT_TRUE(f.run(accepting.join()));
    EXPECT_EQ(joiner->held->size(), 1u);

    f.start(*joiner);
    std::vector<int> got;
    EXPECT_TRUE(wait_until([&] {
        take_numbers(f, *joiner, got);
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector{7});
}

// What does not fit in the room kept for start is dropped; the events of a genuine stream packet
// among it are counted on its stream, where the host sees them as dropped, and a forgery counts
// nothing.
TEST(Join, WhatDoesNotFitWhileJoiningIsCountedOnItsStream) {
    MeshFixture f;
    auto joiner = f.add(), first = f.add(), second = f.add();
    ASSERT_TRUE(joiner && first && second);
    ASSERT_TRUE(f.join(*first, *joiner));  // neither runs: no heartbeats come in between
    joiner->held = std::make_shared<HeldDatagrams>(2, 1u << 20);
    auto accepting = f.runtime().spawn(joiner->accept(second->node_id));

    const auto h = first->open_stream(joiner->node_id, 4, StreamConfig{0, 1, false});
    ASSERT_TRUE(h);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.run(first->send_on_stream(*h, {numbered(i)})));
    // A genuine packet of the session, one byte changed on the way.
    auto session = first->peers->get(joiner->node_id)->session;
    auto forged = session->pool().get().build(4, 99, std::vector{numbered(99)}, 0).to_vector();
    forged.back() ^= 1;
    ASSERT_TRUE(f.run(first->socket->send_to(forged, joiner->local_addr())));
    ASSERT_TRUE(wait_until([&] { return joiner->held->dropped() == 4; }));
    EXPECT_EQ(joiner->stream_stats(first->node_id, 4)->inbound_dropped, 3u);

    ASSERT_TRUE(f.run(second->connect(joiner->local_addr(), joiner->static_public_key(), joiner->node_id)));
    ASSERT_TRUE(f.run(accepting.join()));
    f.start(*joiner);
    std::vector<int> got;
    EXPECT_TRUE(wait_until([&] {
        take_numbers(f, *joiner, got);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector{0, 1}));
}

TEST(HeldDatagrams, KeepsArrivalOrderWithinBothBounds) {
    const auto from = *SocketAddr::parse("127.0.0.1:9");
    auto of = [](std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); };
    struct Case {
        const char* name;
        std::size_t max_count, max_bytes;
        std::vector<std::size_t> sizes;
        std::vector<bool> kept;
    };
    const Case cases[] = {
        {"count bound", 3, 1000, {10, 10, 10, 10}, {true, true, true, false}},
        {"byte bound: what fits still goes in", 10, 25, {10, 10, 10, 5}, {true, true, false, true}},
        {"one larger than the byte bound", 10, 25, {26, 25}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldDatagrams held(c.max_count, c.max_bytes);
        std::vector<std::uint8_t> fills;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const auto fill = static_cast<std::uint8_t>(i + 1);
            EXPECT_EQ(held.hold(of(c.sizes[i], fill), from), c.kept[i]) << "datagram " << i;
            if (c.kept[i]) fills.push_back(fill);
        }
        EXPECT_EQ(held.dropped(), static_cast<std::uint64_t>(std::count(c.kept.begin(), c.kept.end(), false)));
        const auto taken = held.take();
        ASSERT_EQ(taken.size(), fills.size());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(taken[i].bytes.data()[0], fills[i]);
            EXPECT_EQ(taken[i].from, from);
        }
        // Taking frees the room.
        EXPECT_TRUE(held.empty());
        EXPECT_TRUE(held.hold(of(c.max_bytes, 0), from));
    }
}

}  // namespace
}  // namespace kiv::mesh
