// The registry of routed peers on bare tables (no sockets): its cap, and forgetting idle ones.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mesh/bare_tables.hpp"
#include "mesh/routed_peers.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ull;

using test::addr;

struct RoutedFixture {
    explicit RoutedFixture(std::size_t cap) : routed(cap) {}

    PeerMap peers;
    PeerAddrs peer_addrs;
    AddrToPeer addr_to_peer;
    transport::RoutingTable routes{1};
    RoutedPeers routed;
    const std::uint64_t now = clock::unix_ns();
    RoutedPeers::Tables tables{peers, peer_addrs, addr_to_peer, routes};

    // A peer registered behind the relay at `at`, silent for `idle_secs`.
    void add(std::uint64_t id, const SocketAddr& at, std::uint64_t idle_secs) {
        auto session = transport::KivSession::create(transport::SessionKeys{}, at, 1, false);
        session->touch_at(now - idle_secs * kSecond);
        peers.insert(id, PeerEntry{at, session, id, {}});
        peer_addrs.insert(id, at);
        routes.add_route(id, at);
        routed.add(id, at);
    }
    bool known(std::uint64_t id) const { return peers.contains(id) || peer_addrs.contains(id) || routes.route(id); }
};

TEST(RoutedPeers, AtTheCapOnlyAPeerIdleBeyondTheLimitMakesRoom) {
    RoutedFixture f(2);
    f.add(1, addr(1), 50);
    f.add(2, addr(1), 10);
    EXPECT_FALSE(f.routed.make_room(f.tables, 60 * kSecond, f.now));  // both active within a minute
    EXPECT_TRUE(f.known(1) && f.known(2));
    EXPECT_TRUE(f.routed.make_room(f.tables, 30 * kSecond, f.now));  // the idlest, 1, goes
    EXPECT_FALSE(f.known(1));
    EXPECT_TRUE(f.known(2));
    EXPECT_EQ(f.routed.size(), 1u);
    EXPECT_TRUE(f.routed.make_room(f.tables, 0, f.now));  // below the cap: nothing goes
    EXPECT_TRUE(f.known(2));

    // A record whose registration was rolled back holds no room.
    f.add(3, addr(1), 0);
    f.peers.erase(3);
    EXPECT_TRUE(f.routed.make_room(f.tables, 60 * kSecond, f.now));
    EXPECT_EQ(f.routed.size(), 1u);
}

TEST(RoutedPeers, ConcurrentHandshakesNeverPassTheCapTogether) {
    constexpr std::size_t kCap = 32;
    constexpr int kThreads = 8, kTries = 40;
    RoutedFixture f(kCap);
    std::atomic<int> go{0};
    std::atomic<std::size_t> placed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            go.fetch_add(1);
            while (go.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kTries; ++i) {
                const std::uint64_t id = 1000 + static_cast<std::uint64_t>(t * kTries + i);
                auto slot = f.routed.make_room(f.tables, 60 * kSecond, f.now);  // nobody is idle
                if (!slot) continue;
                const SocketAddr at = addr(static_cast<std::uint16_t>(t + 1));
                f.peers.insert(id, PeerEntry{at, transport::KivSession::create(transport::SessionKeys{}, at, 1, false), id, {}});
                f.routed.add(id, at, std::move(slot));
                placed.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(placed.load(), kCap);
    EXPECT_EQ(f.routed.size(), kCap);
}

TEST(RoutedPeers, AtTheCapTheIdlestGoFirstAndAnUnusedPlaceComesBack) {
    RoutedFixture f(3);
    f.add(1, addr(1), 100);
    f.add(2, addr(1), 90);
    f.add(3, addr(1), 80);
    const std::uint64_t limit = 60 * kSecond;
    {
        auto slot = f.routed.make_room(f.tables, limit, f.now);
        ASSERT_TRUE(slot);
        EXPECT_FALSE(f.known(1));
    }  // the handshake went no further
    auto kept = f.routed.make_room(f.tables, limit, f.now);
    ASSERT_TRUE(kept);  // the place came back: nobody else had to go
    EXPECT_TRUE(f.known(2) && f.known(3));

    f.peers.read(2, [&](const PeerEntry& e) { e.session->touch_at(f.now); });  // 2 speaks again
    auto next = f.routed.make_room(f.tables, limit, f.now);
    ASSERT_TRUE(next);
    EXPECT_TRUE(f.known(2));
    EXPECT_FALSE(f.known(3));  // the idlest of those still beyond the limit

    EXPECT_FALSE(f.routed.make_room(f.tables, limit, f.now));  // two places held, 2 is active
    f.routed.add(2, addr(1), std::move(next));                 // 2 registers again: its record stays one
    EXPECT_TRUE(f.routed.make_room(f.tables, limit, f.now));   // so the slot went back
    EXPECT_EQ(f.routed.size(), 1u);
}

TEST(RoutedPeers, SweepForgetsIdlePeersAndRecordsThatNoLongerHold) {
    RoutedFixture f(8);
    struct Case {
        const char* name;
        std::uint64_t id;
        std::uint64_t idle_secs;
        std::function<void(RoutedFixture&, std::uint64_t)> after;  // what happened since the registration
        bool peer_kept;
    };
    const std::vector<Case> cases = {
        {"idle beyond the limit", 1, 901, nullptr, false},
        {"idle within the limit", 2, 899, nullptr, true},
        {"joined directly since", 3, 901, [](RoutedFixture& f, std::uint64_t id) { f.addr_to_peer.insert(addr(1), id); }, true},
        {"registered again elsewhere", 4, 901,
         [](RoutedFixture& f, std::uint64_t id) { f.peers.update(id, [](PeerEntry& e) { e.addr = addr(2); }); }, true},
    };
    for (const auto& c : cases) {
        f.add(c.id, addr(1), c.idle_secs);
        if (c.after) c.after(f, c.id);
    }
    EXPECT_EQ(f.routed.sweep(f.tables, 900 * kSecond, f.now), 1u);
    for (const auto& c : cases) EXPECT_EQ(f.peers.contains(c.id), c.peer_kept) << c.name;
    EXPECT_FALSE(f.known(1));
    EXPECT_EQ(f.routed.size(), 1u);  // only the routed peer still within the limit is left
}

}  // namespace
}  // namespace kiv::mesh
