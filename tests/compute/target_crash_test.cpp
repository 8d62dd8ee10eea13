// A migration whose target, a node in a process of its own, is killed mid-transfer. Within the
// progress deadline the migration fails, the source hosts the daemon again with every event
// handed in during the move, and the daemon then moves to another node.
#include <gtest/gtest.h>

#include "compute/wire.hpp"
#include "support/child_node.hpp"
#include "support/mesh_fixture.hpp"
#include "support/migration_host.hpp"
#include "util/hex.hpp"

namespace kiv::compute {
namespace {

using identity::EntityKeypair;
using kiv::test::chain_event;
using kiv::test::ChainDaemon;
using kiv::test::wait_until;
using Host = kiv::test::MigrationHost;
using namespace std::chrono_literals;

TEST(TargetCrash, TheSourceTakesTheDaemonBackWithEveryEventAndMovesItElsewhere) {
    kiv::test::ChildNode child(KIV_MESH_CHILD);
    ASSERT_TRUE(child.started());
    kiv::test::MeshFixture f;
    Host s, other;  // s orchestrates the move it sources, as a host that moves its own daemons does
    s.node = f.add();
    other.node = f.add();
    ASSERT_TRUE(f.join_child(*s.node, child));
    ASSERT_TRUE(child.read_line().has_value());  // "accepted ..."
    ASSERT_TRUE(f.join(*s.node, *other.node));
    child.send("start");
    ASSERT_EQ(child.read_line(), "started");
    f.start_all();
    s.install();
    other.install();

    const EntityKeypair daemon_kp = EntityKeypair::generate();
    const std::uint64_t origin = daemon_kp.origin_hash();
    ASSERT_TRUE(s.registry->register_if_absent(
        origin, std::make_shared<DaemonHost>(daemon_kp, std::make_unique<ChainDaemon>(8u << 20))));
    std::uint64_t next = 1;
    for (; next <= 10; ++next) ASSERT_TRUE(s.registry->deliver(origin, chain_event(next)));
    child.send("migration_target " + hex::encode(daemon_kp.entity_id().bytes()));
    ASSERT_EQ(child.read_line(), "target");

    // Events keep coming while it moves: the first ones held by the orchestrator, the later ones
    // by the source.
    ASSERT_TRUE(s.orchestrator->begin(origin, s.node->node_id, child.node_id()));
    for (; next <= 30; ++next) ASSERT_TRUE(s.orchestrator->buffer_event(origin, chain_event(next)));
    const Bytes take = Bytes::from_vector(*wire::encode(msg::TakeSnapshot{origin, child.node_id()}));
    ASSERT_TRUE(f.run(s.node->deliver_migration_locally(take)).value_or(false));
    for (; next <= 50; ++next) ASSERT_TRUE(s.source->buffer_event(origin, chain_event(next)));
    ASSERT_EQ(child.read_line(), "chunk");
    // A short deadline for the crash only: set up to here under the usual one, so that a loaded
    // machine's pause in the set-up does not fail the move before the target is killed.
    s.handler->set_progress_deadline(2s);
    child.kill_now();

    // Once what it sends stops being taken in and the deadline has passed, the source's records
    // go and the daemon is its own again, with all fifty events.
    ASSERT_TRUE(wait_until([&] { return !s.orchestrator->phase(origin) && s.source->records().size() == 0; }, 60s));
    EXPECT_EQ(s.failed.load(), 1);
    EXPECT_EQ(s.handler->reassemblers().pending_snapshots(), 0u);
    EXPECT_EQ(s.chain_count(origin), 50u);
    // Live again: the host delivers to it directly.
    EXPECT_FALSE(s.source->buffer_event(origin, chain_event(next)));
    ASSERT_TRUE(s.registry->deliver(origin, chain_event(next++)));

    // It moves to another node, with its state and every event, under the usual deadline again.
    s.handler->set_progress_deadline(MigrationSubprotocolHandler::kDefaultProgressDeadline);
    other.target->register_factory(origin, DaemonFactory{daemon_kp, [] { return std::make_unique<ChainDaemon>(); }, {}});
    ASSERT_TRUE(s.orchestrator->begin(origin, s.node->node_id, other.node->node_id));
    const Bytes again = Bytes::from_vector(*wire::encode(msg::TakeSnapshot{origin, other.node->node_id}));
    ASSERT_TRUE(f.run(s.node->deliver_migration_locally(again)).value_or(false));
    ASSERT_TRUE(wait_until([&] { return !s.orchestrator->phase(origin).has_value(); }, 60s)) << s.failure_log();
    EXPECT_FALSE(s.registry->contains(origin));
    EXPECT_EQ(other.chain_count(origin), next - 1);
    EXPECT_EQ(other.failed.load(), 0) << other.failure_log();
}

}  // namespace
}  // namespace kiv::compute
