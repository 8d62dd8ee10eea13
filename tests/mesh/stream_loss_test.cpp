// A windowed stream through a lossy relay: the credit of lost packets comes back, so the stream
// keeps flowing; what arrives arrives once and in order; the window is whole again afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mesh/node.hpp"
#include "support/mesh_fixture.hpp"
#include "support/relayed_pair.hpp"
#include "support/shard_poller.hpp"
#include "transport/session.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::FaultRelay;
using kiv::test::RelayedPair;
using kiv::test::ShardPoller;
using kiv::test::wait_until;

TEST(StreamLoss, LostPacketsNeverCloseTheWindow) {
    struct Case {
        const char* name;
        // Called before event i is sent; the first 100 events pass, so the round trip is timed.
        std::function<void(FaultRelay&, int)> fault;
    };
    const Case cases[] = {
        {"one packet", [](FaultRelay& r, int i) { if (i == 500) r.drop_next(FaultRelay::AtoB, 1); }},
        {"30 packets", [](FaultRelay& r, int i) { if (i == 500) r.drop_next(FaultRelay::AtoB, 30); }},
        // Most of two windows' worth: the sender's whole window is lost, then its probes and
        // heartbeats until the count runs out, for seconds.
        {"600 packets", [](FaultRelay& r, int i) { if (i == 500) r.drop_next(FaultRelay::AtoB, 600); }},
        {"bursts of 40", [](FaultRelay& r, int i) { if (i % 400 == 150) r.drop_next(FaultRelay::AtoB, 40); }},
        {"5 % both ways", [](FaultRelay& r, int i) {
             FaultRelay::Faults lossy;
             lossy.drop = 0.05;
             if (i == 100) r.set_faults(lossy);
             if (i == 2000) r.set_faults({});
         }},
    };
    constexpr int kEvents = 2500;
    constexpr std::uint64_t stream = 4;  // shard 0
    // The longest loss (7 s, longer when heartbeats are slow to leave a loaded machine) stays far
    // from the session time-out's thirtyfold, after which b would forget a as gone for good.
    auto config = kiv::test::roomy_config();
    config.session_timeout = 20s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayedPair p(config);
        const auto h = p.a->open_stream(p.b->node_id, stream, StreamConfig{});
        ASSERT_TRUE(h);
        // b's host keeps up: what it takes is what returns credit.
        ShardPoller host(*p.b, 0);
        for (int i = 0; i < kEvents; ++i) {
            c.fault(*p.relay, i);
            // One packet per call: a retried call sends nothing twice.
            auto sent = p.f.run(p.a->send_with_retry(*h, {Bytes::copy_from(std::to_string(i) + std::string(100, '.'))}, 200));
            ASSERT_TRUE(sent) << "event " << i << ": " << sent.error().display();
        }
        // Every event the relay let through arrives (the relay keeps the order; heartbeats are
        // among what it dropped), once each and in order.
        std::vector<int> got;
        const auto collect = [&](const std::vector<StoredEvent>& events) {
            for (const auto& e : events) got.push_back(kiv::test::number_of(e.raw.view()));
            return !got.empty() && got.back() == kEvents - 1;
        };
        ASSERT_TRUE(collect(host.stop()) || wait_until([&] { return collect(p.b->poll_shard_now(0, 100000).events); }))
            << got.size() << " events came";
        for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "at " << i;
        EXPECT_GE(got.size() + p.relay->counters(FaultRelay::AtoB).dropped, std::size_t{kEvents});
        // And the window is whole again once b's host has taken everything: grants return what
        // they cover, and a probe of the idle window proves the rest lost.
        EXPECT_TRUE(wait_until([&] {
            (void)p.b->poll_shard_now(0, 100000);
            const auto s = p.a->stream_stats(p.b->node_id, stream);
            return s && s->tx_credit_remaining == DEFAULT_STREAM_WINDOW_BYTES;
        }));
    }
}

}  // namespace
}  // namespace kiv::mesh
