#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compute/chunking.hpp"
#include "harness.hpp"
#include "support/x25519.hpp"

using namespace kiv;
using namespace kiv::compute;
using namespace kiv::compute::test;
using identity::EntityKeypair;
using V = Router::Verdict;

namespace {

class Migration : public ::testing::Test {
protected:
    std::map<std::uint64_t, std::unique_ptr<Node>> nodes;
    Router router;
    EntityKeypair daemon_kp = EntityKeypair::generate();
    std::uint64_t origin = daemon_kp.origin_hash();

    Node& node(std::uint64_t id, std::optional<IdentityTransport> identity = std::nullopt) {
        auto& slot = nodes[id];
        if (!slot) {
            slot = std::make_unique<Node>(id, std::move(identity));
            router.add(*slot);
        }
        return *slot;
    }
    // The daemon at the source, after two events (two outputs: head sequence 2).
    void host_daemon(Node& s, std::string_view state_extra = "") {
        auto d = std::make_unique<LogDaemon>(true);
        ASSERT_TRUE(s.registry->register_if_absent(origin, std::make_shared<DaemonHost>(daemon_kp, std::move(d))));
        ASSERT_TRUE(s.registry->deliver(origin, input(1, "e1")).has_value());
        ASSERT_TRUE(s.registry->deliver(origin, input(2, std::string("e2") + std::string(state_extra))).has_value());
    }
    void expect_factory(Node& t, std::optional<EntityKeypair> kp) {
        t.target->register_factory(origin, DaemonFactory{std::move(kp), [] { return std::make_unique<LogDaemon>(true); },
                                                         HostSettings{7, 8}});
    }
    void start(Node& o, Node& s, Node& t) {
        ASSERT_TRUE(o.orchestrator->begin(origin, s.id, t.id));
        router.send(msg::TakeSnapshot{origin, t.id}, o.id, s.id);
    }
    // Events for the target held at the orchestrator (3, 4) and, once the source has
    // snapshotted, at the source (5, 6).
    void buffer_everywhere(Node& o, Node& s) {
        ASSERT_TRUE(o.orchestrator->buffer_event(origin, input(3, "e3")));
        ASSERT_TRUE(o.orchestrator->buffer_event(origin, input(4, "e4")));
        router.filter = [this, &s, done = false](const Envelope& e) mutable {
            if (!done && e.kind() == kSnapshotReady) {
                done = true;
                EXPECT_TRUE(s.source->buffer_event(origin, input(5, "e5")));
                EXPECT_TRUE(s.source->buffer_event(origin, input(6, "e6")));
            }
            return V::Deliver;
        };
    }
    std::string errors() const {
        std::string out;
        for (const auto& e : router.errors) out += e.display() + "; ";
        return out;
    }
};

}  // namespace

TEST_F(Migration, EveryRolePlacementMovesTheDaemonWithItsEvents) {
    struct Placement {
        std::uint64_t o, s, t;
        std::size_t state_bytes;  // padding of the state: one chunk or several
    };
    for (const auto& p : {Placement{1, 2, 3, 0}, Placement{1, 2, 3, 20000}, Placement{1, 1, 3, 0},
                          Placement{1, 2, 1, 15000}}) {
        SCOPED_TRACE(fmt::format("O={} S={} T={} padding={}", p.o, p.s, p.t, p.state_bytes));
        nodes.clear();
        router = Router{};
        Node &o = node(p.o), &s = node(p.s), &t = node(p.t);
        host_daemon(s, std::string(p.state_bytes, 'x'));
        expect_factory(t, daemon_kp);
        start(o, s, t);
        buffer_everywhere(o, s);
        router.run();

        const std::string e2 = "e2" + std::string(p.state_bytes, 'x');
        EXPECT_EQ(log_of(*t.registry, origin), "e1," + e2 + ",e3,e4,e5,e6");
        EXPECT_FALSE(s.registry->contains(origin));
        EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
        EXPECT_EQ(t.target->completed(origin)->replayed_through, 6u);
        EXPECT_EQ(t.target->records().size(), 0u);
        EXPECT_FALSE(t.target->factories().contains(origin));
        EXPECT_EQ(s.source->records().size(), 0u);
        EXPECT_FALSE(t.handler->reassemblers().contains(origin));
        auto host = t.registry->get(origin);
        EXPECT_EQ(host->settings, (HostSettings{7, 8}));
        EXPECT_EQ(host->head.sequence, 6u);  // one output for each of the four replayed events
        EXPECT_EQ(host->keypair.entity_id(), daemon_kp.entity_id());
        EXPECT_FALSE(host->keypair.is_read_only());
        EXPECT_EQ(t.hooks.restored, 1);
        EXPECT_EQ(s.hooks.cutover, 1);
        for (auto& [id, n] : nodes) EXPECT_EQ(n->hooks.failure, 0) << id;
        EXPECT_EQ(router.count(kActivateAck), 1);
        const int chunks = static_cast<int>(chunk_count(99 + p.state_bytes).value());
        EXPECT_EQ(router.count(kSnapshotReady), p.o == p.t ? chunks : 2 * chunks);
        // The only refusal: the ReplayComplete that follows the source's leftovers.
        ASSERT_EQ(router.errors.size(), 1u) << errors();
        EXPECT_EQ(router.errors[0], MigrationError::wrong_phase(MigrationPhase::Replay, MigrationPhase::Complete));
    }
}

TEST_F(Migration, AllRolesOnOneNodeIsRefusedCleanly) {
    Node& n = node(1);
    host_daemon(n);
    expect_factory(n, daemon_kp);
    start(n, n, n);
    router.run();
    EXPECT_EQ(log_of(*n.registry, origin), "e1,e2");  // the daemon stays where it was
    ASSERT_EQ(n.hooks.failure, 1);
    EXPECT_EQ(n.hooks.reasons[0].message,
              fmt::format("restore_snapshot failed: StateFailed(\"daemon process failed: daemon {:#x} already registered\")",
                          origin));
    EXPECT_FALSE(n.orchestrator->phase(origin).has_value());
    EXPECT_EQ(n.source->records().size(), 0u);
    EXPECT_EQ(n.target->records().size(), 0u);
}

TEST_F(Migration, TargetRefusalsAnswerTheSourceAndClearTheTarget) {
    struct Case {
        const char* what;
        std::function<void(Node& t)> setup;
        MigrationFailureReason reason;
    };
    const std::uint64_t o_id = 1, s_id = 2, t_id = 3;
    const EntityKeypair other = EntityKeypair::generate();
    const Case cases[] = {
        {"not ready", [&](Node& t) { t.ready = [](std::uint64_t) { return false; }; expect_factory(t, daemon_kp); },
         MigrationFailureReason::not_ready()},
        {"no factory", [](Node&) {}, MigrationFailureReason::factory_not_found()},
        {"placeholder factory", [&](Node& t) { expect_factory(t, std::nullopt); },
         MigrationFailureReason::state_failed("identity envelope open failed: placeholder factory registered but snapshot "
                                              "has no identity envelope (and no local fallback keypair available)")},
        {"other identity", [&](Node& t) { expect_factory(t, other); },
         MigrationFailureReason::state_failed(fmt::format(
             "restore_snapshot failed: StateFailed(\"restore failed: snapshot entity {} does not match keypair entity {}\")",
             daemon_kp.entity_id().debug(), other.entity_id().debug()))},
        {"factory throws",
         [&](Node& t) {
             t.target->register_factory(origin, DaemonFactory{daemon_kp, []() -> std::unique_ptr<Daemon> {
                                                                  throw std::runtime_error("no memory");
                                                              }});
         },
         MigrationFailureReason::state_failed("daemon factory failed: no memory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nodes.clear();
        router = Router{};
        Node &o = node(o_id), &s = node(s_id), &t = node(t_id);
        host_daemon(s);
        c.setup(t);
        start(o, s, t);
        router.run();
        // Failures go back the way the snapshot came: to the orchestrator, which forgets the
        // migration. The source still hosts the daemon.
        ASSERT_EQ(o.hooks.failure, 1) << errors();
        const auto& got = o.hooks.reasons[0];
        EXPECT_EQ(got.code, c.reason.code);
        EXPECT_EQ(got.message, c.reason.message);
        EXPECT_TRUE(s.registry->contains(origin));
        EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
        EXPECT_FALSE(t.registry->contains(origin));
        EXPECT_FALSE(t.handler->reassemblers().contains(origin));
        EXPECT_EQ(t.target->records().size(), 0u);
        EXPECT_EQ(t.hooks.restored, 0);
    }
}
