// A node's migration link to a peer after packets were lost on it: the window the loss took comes
// back for good, so later traffic waits for no loss time-out. And after grants were held up past
// the loss time-out: no more than the window went out meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/migration_envelope.hpp"
#include "mesh/migration_port.hpp"
#include "mesh/node.hpp"
#include "runtime/time.hpp"
#include "support/failing_alloc.hpp"
#include "support/fault_relay.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/send_loss.hpp"

namespace kiv::mesh {
namespace {

using kiv::test::FaultRelay;
using kiv::test::MeshFixture;
using kiv::test::wait_until;
using namespace std::chrono_literals;

// A message b takes in and grants without a reply: b has no migration handler, and only the
// first messages of a migration are refused there.
Bytes buffered_events(std::size_t size) {
    std::vector<std::uint8_t> m(size, 0x5A);
    const auto prefix = migration_prefix(MigrationKind::BufferedEvents, 0xD0D0);
    std::copy(prefix.begin(), prefix.end(), m.begin());
    return Bytes::from_vector(std::move(m));
}

// Two started nodes, a joined to b through a relay.
struct RelayedPortPair {
    MeshFixture f;
    std::shared_ptr<MeshNode> a, b;
    std::unique_ptr<FaultRelay> relay;

    explicit RelayedPortPair(const MeshNodeConfig& config) : a(f.add(config)), b(f.add(config)) {}
    bool ready() {
        if (!a || !b) return false;
        relay = std::make_unique<FaultRelay>(a->local_addr(), b->local_addr());
        relay->widen_buffers(4 << 20);
        relay->pass_handshakes(true);
        auto accepted = f.runtime().spawn(b->accept(a->node_id));
        if (!f.run(a->connect(relay->port_for_a(), b->static_public_key(), b->node_id))) return false;
        if (!f.run(accepted.join())) return false;
        f.start_all();
        return true;
    }
};

TEST(MigrationLink, WindowTakenByLostPacketsComesBack) {
    // The loss below lasts until a's probes and heartbeats have used up the rest of the count (2 s,
    // longer where heartbeats leave a loaded machine slowly): far from the thirty session time-outs
    // after which b would forget a as gone for good.
    auto config = kiv::test::roomy_config();
    config.session_timeout = 10s;
    RelayedPortPair p(config);
    ASSERT_TRUE(p.ready());
    auto& [f, a, b, relay] = p;

    constexpr std::size_t kSize = 1000;
    // Sends `n` messages, each of which must have left within `limit` of the first one's start: a
    // window that never comes back, or comes back only a little at each loss time-out, fails the
    // test there instead of holding it up.
    const auto send = [&](int n, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < n; ++i) {
            const auto left = deadline - std::chrono::steady_clock::now();
            const auto sent = left > 0s ? f.run(rt::timeout(left, a->send_migration(b->node_id, buffered_events(kSize))))
                                        : std::nullopt;
            ASSERT_TRUE(sent) << "message " << i << " of " << n << " had not left after " << limit.count() << " ms";
            ASSERT_TRUE(*sent) << "message " << i << ": " << sent->error().display();
        }
    };
    // Grants seen, then more than a window lost: each window the loss stalls costs one loss
    // time-out before a probe's grant covers it. The loss lasts until a's probes and heartbeats have
    // used up the count, a few seconds: 30 s is a safety net.
    ASSERT_NO_FATAL_FAILURE(send(100, 30s));
    const std::uint64_t lost = 2 * kMigrationWindow / kSize;
    relay->drop_next(FaultRelay::AtoB, static_cast<std::uint32_t>(lost));
    ASSERT_NO_FATAL_FAILURE(send(static_cast<int>(lost), 30s));
    ASSERT_TRUE(wait_until([&] { return relay->counters(FaultRelay::AtoB).dropped == lost; }));

    // Nothing is lost from here on. Were the window short by what was lost, every window of these
    // would wait for a loss time-out (twenty of them); with it whole, at most the first one does
    // (for lost bytes not yet written off), and they take about 0.2 s.
    ASSERT_NO_FATAL_FAILURE(send(static_cast<int>(20 * kMigrationWindow / kSize), 10 * kMigrationLossTimeout));
}

// b's grants are held up on the way, three times, each time for longer than the loss time-out. a
// probes instead of counting what is out as lost, so until the first held-up grant reaches it a
// sends no more than the credit it had; and afterwards the window is what it was.
TEST(MigrationLink, GrantsHeldUpPastTheLossTimeoutLetNoMoreThanTheWindowOut) {
    auto quiet = kiv::test::roomy_config();
    quiet.heartbeat_interval = 1s;  // few datagrams of their own on the relay
    quiet.session_timeout = 10s;
    RelayedPortPair p(quiet);
    ASSERT_TRUE(p.ready());
    auto& [f, a, b, relay] = p;

    constexpr std::size_t kSize = 1000;
    // What one message counts against the window: its 4-byte length and the packet's overhead too.
    constexpr std::uint64_t kMessageBytes = kSize + 4 + kPacketOverhead;
    std::atomic<bool> stop{false}, hold{false}, holding{false};
    std::atomic<std::uint64_t> sent{0};  // messages that have left a
    std::thread sender([&] {
        while (!stop) {
            if (hold) {
                holding = true;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            holding = false;
            if (!f.run(a->send_migration(b->node_id, buffered_events(kSize)))) return;
            ++sent;
        }
    });
    ASSERT_TRUE(wait_until([&] { return sent > 200; }));
    for (int pause = 0; pause < 3; ++pause) {
        SCOPED_TRACE(::testing::Message() << "pause " << pause);
        // The sender rests between two messages until b has granted all it will of what it took in
        // (b grants each quarter window: less than that out means no grant is due or on its way)
        // and nothing of b's waits in the relay.
        hold = true;
        ASSERT_TRUE(wait_until([&] {
            const auto c = relay->counters(FaultRelay::BtoA);
            return holding && a->migration->in_flight(b->node_id) < kMigrationGrantStep &&
                   c.received == c.forwarded + c.dropped;
        }));
        FaultRelay::Faults held;
        held.delay = kMigrationLossTimeout + 600ms;
        relay->set(FaultRelay::BtoA, held);
        // Whatever b sends from here on (grants, answers to probes) is held up. So until the relay
        // passes something of b's on again, a has only the credit it has now, the window less what
        // is out, which is what it may send. A loss time-out passes meanwhile: an a that counted
        // what it has out as lost, instead of probing, would send a window more; one that let a
        // message more out than its window holds, or counted less for each, would send that much.
        const auto passed = relay->counters(FaultRelay::BtoA).forwarded;
        const std::uint64_t credit = (kMigrationWindow - a->migration->in_flight(b->node_id)) / kMessageBytes;
        const auto before = sent.load();
        hold = false;
        std::uint64_t during = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                const auto now_sent = sent.load();  // read first: these all left before b's next datagram
                if (relay->counters(FaultRelay::BtoA).forwarded != passed) return true;
                during = now_sent - before;
                return false;
            },
            30s));
        EXPECT_LE(during, credit) << "messages sent before a held-up grant came";
        relay->set(FaultRelay::BtoA, {});
        const auto resumed = sent.load();
        ASSERT_TRUE(wait_until([&] { return sent > resumed + 200; }));
    }
    stop = true;
    sender.join();
}

// A throw in a link's drain (out of memory making the books for the peer's session) is counted and
// the drain goes on: the message still leaves, and so does the next. A drain that ended so would
// leave the link marked draining, and nothing would leave for that peer again.
TEST(MigrationLink, ADrainThatThrowsGoesOn) {
    // Quiet nodes: no tick allocates beside the send while the failure is armed.
    auto config = kiv::test::small_config();
    config.heartbeat_interval = 10s;
    config.session_timeout = 60s;
    config.capability_gc_interval = config.token_sweep_interval = 60s;
    MeshFixture f;
    auto a = f.add(config), b = f.add(config);
    ASSERT_TRUE(a && b && f.join(*a, *b));
    f.start_all();
    const auto sizes = kiv::test::allocation_sizes([] { (void)std::make_shared<transport::CreditBooks>(); });
    ASSERT_FALSE(sizes.empty());
    const std::size_t books = sizes.front();
    const auto failed_before = kiv::test::allocations_failed();
    // The link's first books are made as the first message is queued; the fresh ones its drain
    // makes for b's session fail.
    kiv::test::fail_sized(books, books, 1);
    for (int i = 0; i < 2; ++i) {
        const auto sent = f.run(rt::timeout(30s, a->send_migration(b->node_id, buffered_events(100))));
        ASSERT_TRUE(sent) << "message " << i << " never left: the link stopped draining";
        EXPECT_TRUE(*sent) << sent->error().display();
    }
    EXPECT_FALSE(kiv::test::sized_failure_armed());
    EXPECT_EQ(kiv::test::allocations_failed() - failed_before, 1u);
    EXPECT_EQ(a->given_up->loop_rounds.load(), 1u);
    kiv::test::fail_sized(0, 0);
}

// Every allocation of a node's first message to a peer, failed in turn: the send fails or goes,
// never waits for ever, a later one goes, and the node shuts down. Out of memory making the peer's
// link left an empty link behind, which the shutdown then touched; out of memory starting the
// link's drain left the message queued with nothing to send it until another came.
TEST(MigrationLink, AFirstSendOutOfMemoryFailsOrGoesAndLeavesTheLinkWhole) {
    for (long k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        ASSERT_LT(k, 1000);
        MeshFixture f;
        auto [a, b] = f.joined_pair();
        ASSERT_TRUE(a && b);
        f.start_all();
        const auto before = kiv::test::allocations_failed();
        bool ended = true;
        try {
            ended = f.runtime().run_on_caller([](MeshNode& node, std::uint64_t to, long k) -> rt::Task<bool> {
                auto message = buffered_events(100);
                kiv::test::fail_allocations_from(k);
                std::optional<AdapterResult<>> sent;
                try {
                    sent = co_await rt::timeout(30s, node.send_migration(to, std::move(message)));
                } catch (...) {
                    kiv::test::fail_allocations_from(0);
                    throw;
                }
                kiv::test::fail_allocations_from(0);
                co_return sent.has_value();
            }(*a, b->node_id, k));
        } catch (const std::bad_alloc&) {
        }
        kiv::test::fail_allocations_from(0);
        EXPECT_TRUE(ended) << "the send never ended";
        const bool hit = kiv::test::allocations_failed() != before;
        a->migration->stop();  // what a shutdown does first: it wakes every link there is
        const auto later = f.run(rt::timeout(30s, a->send_migration(b->node_id, buffered_events(100))));
        ASSERT_TRUE(later) << "a later message never left";
        EXPECT_TRUE(*later) << later->error().display();
        ASSERT_TRUE(f.run(rt::timeout(30s, a->shutdown())));
        if (!hit) break;  // the send made fewer than k allocations
    }
}

}  // namespace
}  // namespace kiv::mesh
