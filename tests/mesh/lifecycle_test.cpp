// Starting and stopping a node, its maintenance loops, and draining received data.
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>
#include <thread>

#include "mesh/node.hpp"
#include "runtime/time.hpp"
#include "support/failing_alloc.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/router.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::small_config;
using kiv::test::wait_until;

std::size_t stored_tasks(MeshFixture& f, MeshNode& n) {
    return f.run([](MeshNode& node) -> rt::Task<std::size_t> {
        auto lock = co_await node.tasks->mu.lock();
        co_return node.tasks->handles.size();
    }(n));
}

TEST(Lifecycle, StartOnceShutdownTwiceAndNeverAfterShutdown) {
    MeshFixture f;
    auto n = f.add();
    ASSERT_TRUE(n);
    f.start(*n);
    f.start(*n);  // a second start does nothing
    EXPECT_TRUE(n->started.load());
    EXPECT_TRUE(wait_until([&] { return stored_tasks(f, *n) == 6; }));
    EXPECT_TRUE(n->router->running()->load());
    EXPECT_TRUE(f.run(n->shutdown()));
    EXPECT_EQ(stored_tasks(f, *n), 0u);
    EXPECT_FALSE(n->router->running()->load());
    EXPECT_TRUE(f.run(n->shutdown()));  // again: nothing left to wait for

    auto never = f.add();
    ASSERT_TRUE(never);
    EXPECT_TRUE(f.run(never->shutdown()));  // never started: at once
    f.start(*never);                       // after shutdown: stays down
    EXPECT_FALSE(never->started.load());
    EXPECT_EQ(stored_tasks(f, *never), 0u);
    EXPECT_FALSE(never->router->running()->load());
}

TEST(Lifecycle, ManyStartShutdownCyclesEachEnd) {
    MeshFixture f;
    for (int i = 0; i < 200; ++i) {
        auto n = f.add();
        ASSERT_TRUE(n);
        f.start(*n);
        // The store of the handles may come after shutdown took the list; wait for it, so the
        // shutdown below really waits for the loops.
        ASSERT_TRUE(wait_until([&] { return stored_tasks(f, *n) == 6; }));
        auto done = f.run(rt::timeout(30s, n->shutdown()));
        ASSERT_TRUE(done) << "cycle " << i << ": shutdown did not finish";
    }
}

TEST(Lifecycle, StartDuringAnAcceptLeavesTheNodeStartable) {
    MeshFixture f;
    auto cfg = small_config();
    cfg.handshake_timeout = 2s;
    cfg.handshake_retries = 1;
    auto n = f.add(cfg);
    ASSERT_TRUE(n);
    auto accepting = f.runtime().spawn(n->accept(1));
    ASSERT_TRUE(wait_until([&] { return n->pending_accepts.load() == 1; }));
    f.start(*n);
    EXPECT_FALSE(n->started.load());
    auto r = f.run(accepting.join());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);  // nobody connected
    EXPECT_EQ(n->pending_accepts.load(), 0u);
    f.start(*n);
    EXPECT_TRUE(n->started.load());
}

// Every allocation of a start, failed in turn: a start that cannot start one of its loops throws,
// leaves the node unstarted with its router stopped, and a later start runs the node in full. A
// start used to mark the node (and its router) running before its spawns, which swallowed a failure.
TEST(Lifecycle, AStartThatFailsLeavesTheNodeStartable) {
    MeshFixture f;
    int failed_starts = 0;
    for (long k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        ASSERT_LT(k, 1000);
        auto n = f.add();
        ASSERT_TRUE(n);
        const auto before = kiv::test::allocations_failed();
        bool threw = false;
        try {
            f.runtime().run_on_caller([](MeshNode& node, long k) -> rt::Task<void> {
                kiv::test::fail_allocations_from(k);
                try {
                    node.start();
                } catch (...) {
                    kiv::test::fail_allocations_from(0);
                    throw;
                }
                kiv::test::fail_allocations_from(0);
                co_return;
            }(*n, k));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        kiv::test::fail_allocations_from(0);
        const bool hit = kiv::test::allocations_failed() != before;
        if (threw && n->started.load() == false) {
            ++failed_starts;
            EXPECT_FALSE(n->router->running()->load());
            EXPECT_EQ(stored_tasks(f, *n), 0u);
            f.start(*n);
        }
        EXPECT_TRUE(n->started.load());
        EXPECT_TRUE(wait_until([&] { return stored_tasks(f, *n) == 6; }));
        EXPECT_TRUE(n->router->running()->load());
        ASSERT_TRUE(f.run(rt::timeout(30s, n->shutdown()))) << "shutdown did not finish";
        if (!hit) break;  // the start made fewer than k allocations
    }
    EXPECT_GT(failed_starts, 0);
}

// One packet's frames: each event as a u32 length and its bytes, then `tail` (a cut-off frame).
Bytes frames(std::initializer_list<std::string_view> events, std::string_view tail = {}) {
    std::string out;
    for (std::string_view e : events) {
        const auto n = static_cast<std::uint32_t>(e.size());
        out.append(reinterpret_cast<const char*>(&n), 4).append(e);
    }
    return Bytes::copy_from(out.append(tail));
}

TEST(Lifecycle, PollShardIsDestructiveAndIgnoresTheStartPosition) {
    MeshFixture f;
    auto n = f.add();
    ASSERT_TRUE(n);
    auto queue = std::make_shared<InboundQueue>();
    n->inbound->insert(2, queue);
    n->inbound->insert(3, std::make_shared<InboundQueue>());
    queue->push(frames({"a", "b", "c"}), 3, 7, 2);
    queue->push(frames({"d", "e"}), 1, 8, 2);                  // the header counts one event only
    queue->push(frames({}, std::string_view("\x09\0\0\0ab", 6)), 1, 9, 2);  // a cut-off frame: no event
    queue->push(frames({"f"}, std::string_view("\x09\0\0\0ab", 6)), 2, 10, 2);

    struct Case {
        std::uint16_t shard;
        std::size_t limit;
        std::vector<std::string> ids;
        std::optional<std::string> next_id;
        bool has_more;
    };
    const Case cases[] = {
        {0, 10, {}, std::nullopt, false},  // never received anything
        {3, 10, {}, std::nullopt, false},  // an empty queue
        {2, 0, {}, std::nullopt, true},
        {2, 2, {"7:0", "7:1"}, "7:1", true},  // a poll may end inside a packet
        {2, 3, {"7:2", "8:0", "10:0"}, "10:0", false},
    };
    for (const auto& c : cases) {
        auto r = f.run(n->poll_shard(c.shard, std::string("99:0"), c.limit));
        ASSERT_TRUE(r);
        std::vector<std::string> ids;
        for (const auto& e : r->events) {
            ids.push_back(e.id);
            EXPECT_EQ(e.shard_id, c.shard);
            EXPECT_EQ(e.insertion_ts, std::stoull(e.id));  // the packet's sequence number
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(r->next_id, c.next_id);
        EXPECT_EQ(r->has_more, c.has_more);
    }
}

TEST(Lifecycle, ConcurrentPollersGetEveryEventOnce) {
    MeshFixture f;
    auto n = f.add();
    ASSERT_TRUE(n);
    auto queue = std::make_shared<InboundQueue>();
    n->inbound->insert(0, queue);
    constexpr int kEvents = 20000;
    std::atomic<bool> done{false};
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> pollers;
    for (int t = 0; t < 4; ++t) {
        pollers.emplace_back([&, t] {
            for (;;) {
                const bool last = done.load();
                auto r = f.run(n->poll_shard(0, std::nullopt, 64));
                for (auto& e : r->events) got[t].push_back(e.id);
                if (last && r->events.empty()) return;
            }
        });
    }
    for (int i = 0; i < kEvents; i += 2) queue->push(frames({"x", "y"}), 2, static_cast<std::uint64_t>(i), 0);
    done = true;
    for (auto& t : pollers) t.join();
    std::set<std::string> all;
    std::size_t total = 0;
    for (auto& v : got) {
        total += v.size();
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kEvents));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kEvents));
}

TEST(Lifecycle, CapabilityCollectionDropsExpiredEntriesAndOldArrivals) {
    MeshFixture f;
    auto cfg = small_config();
    cfg.capability_gc_interval = 20ms;
    if (clock::mono_ns() < 700'000'000'000ull) GTEST_SKIP() << "the monotonic clock has not run 600 s yet";
    // Arrivals 599, 600 and 601 s old: the collection takes the two at or past 600 s. The youngest
    // turns 600 s old one second on; a round that a loaded machine held up that long before the
    // last reading proves nothing about it, and is made again on a new node.
    for (int round = 0;; ++round) {
        ASSERT_LT(round, 5) << "no round was read within a second";
        auto n = f.add(cfg);
        ASSERT_TRUE(n);
        const std::uint64_t now = clock::mono_ns();
        capability::CapabilityAnnouncement gone;
        gone.node_id = 5;
        gone.version = 1;
        gone.timestamp_ns = clock::unix_ns();
        gone.ttl_secs = 0;  // lives no time at all once indexed
        n->capability_index->index(gone);
        n->announcement_seen->insert({1, 1}, now - 599'000'000'000ull);
        n->announcement_seen->insert({2, 1}, now - 600'000'000'000ull);
        n->announcement_seen->insert({3, 1}, now - 601'000'000'000ull);
        f.start(*n);
        EXPECT_TRUE(wait_until([&] { return !n->announcement_seen->contains({2, 1}); }));
        EXPECT_FALSE(n->announcement_seen->contains({3, 1}));
        EXPECT_FALSE(n->capability_index->get(5));
        const bool young_kept = n->announcement_seen->contains({1, 1});
        if (clock::mono_ns() - now >= 1'000'000'000ull) continue;
        EXPECT_TRUE(young_kept);
        break;
    }
}

}  // namespace
}  // namespace kiv::mesh
