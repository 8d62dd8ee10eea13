// Large daemon states moved between started mesh nodes on 127.0.0.1 with the default 256 KiB
// receive buffers: the chunks leave paced by the receivers' grants, so none is dropped by a full
// buffer, whether the orchestrator relays them or sends them itself as the source.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "compute/wire.hpp"
#include "support/mesh_fixture.hpp"
#include "support/migration_host.hpp"

namespace kiv::compute {
namespace {

using identity::EntityKeypair;
using kiv::test::chain_event;
using kiv::test::ChainDaemon;
using kiv::test::wait_until;
using Host = kiv::test::MigrationHost;
using namespace std::chrono_literals;

class LargeMigration : public ::testing::Test {
protected:
    kiv::test::MeshFixture f;
    Host a, b, c;
    EntityKeypair daemon_kp = EntityKeypair::generate();
    std::uint64_t origin = daemon_kp.origin_hash();

    void SetUp() override {
        for (Host* h : {&a, &b, &c}) h->node = f.add();  // default receive and send buffers
        ASSERT_TRUE(f.join(*a.node, *b.node));
        ASSERT_TRUE(f.join(*a.node, *c.node));
        ASSERT_TRUE(f.join(*b.node, *c.node));
        f.start_all();
        for (Host* h : {&a, &b, &c}) h->install();
    }

    // Moves the daemon from `s` to `t` under `o` (which may be `s`) while events numbered from
    // `next` keep coming: the first ones held by the orchestrator, the later ones by the source.
    // True once the target hosts it with every event; `next` is advanced past those sent.
    void move(Host& o, Host& s, Host& t, std::uint64_t& next) {
        t.target->register_factory(origin, DaemonFactory{daemon_kp, [] { return std::make_unique<ChainDaemon>(); }, {}});
        ASSERT_TRUE(o.orchestrator->begin(origin, s.node->node_id, t.node->node_id));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(o.orchestrator->buffer_event(origin, chain_event(next++)));
        // The source holds five more once it has taken its snapshot; the target waits for them
        // before it restores, so they are part of this move.
        std::atomic<bool> fed{false};
        t.ready = [&] { return wait_until([&] { return fed.load(); }); };
        std::jthread feeder([&, first = next] {
            if (wait_until([&] { return s.source->records().contains(origin); })) {
                for (std::uint64_t seq = first; seq < first + 5; ++seq) EXPECT_TRUE(s.source->buffer_event(origin, chain_event(seq)));
            }
            fed = true;
        });
        next += 5;
        const Bytes take = Bytes::from_vector(*wire::encode(msg::TakeSnapshot{origin, t.node->node_id}));
        if (&o == &s) {
            ASSERT_TRUE(f.run(s.node->deliver_migration_locally(take)).value_or(false));
        } else {
            ASSERT_TRUE(f.run(o.node->send_migration(s.node->node_id, take)));
        }
        // The ActivateAck removes the orchestrator's record.
        ASSERT_TRUE(wait_until([&] { return !o.orchestrator->phase(origin).has_value(); }, 60s))
            << "stalled in phase " << static_cast<int>(*o.orchestrator->phase(origin));
        feeder.join();
        ASSERT_TRUE(wait_until([&] { return s.source->records().size() == 0; }));
        EXPECT_FALSE(s.registry->contains(origin));
        EXPECT_EQ(t.chain_count(origin), next - 1);
        EXPECT_EQ(o.failed + s.failed + t.failed, 0) << o.failure_log() << s.failure_log() << t.failure_log();
    }

    void host_at(Host& h, std::size_t state_bytes, std::uint64_t& next) {
        ASSERT_TRUE(h.registry->register_if_absent(
            origin, std::make_shared<DaemonHost>(daemon_kp, std::make_unique<ChainDaemon>(state_bytes))));
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(h.registry->deliver(origin, chain_event(next++)));
    }
};

TEST_F(LargeMigration, TwoMebibytesMoveWhenTheOrchestratorIsTheSource) {
    std::uint64_t next = 1;
    host_at(a, 2u << 20, next);
    move(a, a, c, next);  // about 300 chunks, handed on by the node that took the snapshot
}

TEST_F(LargeMigration, EightMebibytesMoveEveryTimeWithDefaultBuffers) {
    std::uint64_t next = 1;
    host_at(b, 8u << 20, next);
    // Back and forth between b and c under a; the later moves with every core kept busy.
    constexpr int kMoves = 10, kLoadedFrom = 6;
    std::atomic<bool> stop{false};
    std::vector<std::jthread> burners;
    for (int m = 0; m < kMoves; ++m) {
        SCOPED_TRACE(m);
        if (m == kLoadedFrom) {
            for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
                burners.emplace_back([&] {
                    while (!stop.load(std::memory_order_relaxed)) {
                    }
                });
            }
        }
        Host& s = m % 2 == 0 ? b : c;
        Host& t = m % 2 == 0 ? c : b;
        move(a, s, t, next);
        if (HasFatalFailure()) break;
    }
    stop = true;
}

}  // namespace
}  // namespace kiv::compute
