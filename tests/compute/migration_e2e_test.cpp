// A daemon moved between started mesh nodes on 127.0.0.1: the host programs install the migration
// handler in each node, start the migration through the node and keep events coming at the
// orchestrator and the source while it runs. The daemon must arrive with its state, its identity
// and every event applied once, in order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "compute/wire.hpp"
#include "mesh/node.hpp"
#include "support/mesh_fixture.hpp"
#include "support/migration_host.hpp"
#include "support/x25519.hpp"

namespace kiv::compute {
namespace {

using identity::EntityKeypair;
using mesh::MeshNode;
using kiv::test::MeshFixture;
using kiv::test::wait_until;
using namespace std::chrono_literals;

using kiv::test::chain_event;
using kiv::test::ChainDaemon;
using kiv::test::chained;
using Host = kiv::test::MigrationHost;

class MigrationEndToEnd : public ::testing::Test {
protected:
    MeshFixture f;
    kiv::test::X25519Pair t_key;  // the target node's key for the daemon's sealed identity
    EntityKeypair daemon_kp = EntityKeypair::generate();
    std::uint64_t origin = daemon_kp.origin_hash();
    std::shared_ptr<MeshNode> o_node, s_node, t_node;

    void SetUp() override {
        o_node = f.add();
        s_node = f.add();
        t_node = f.add();
        ASSERT_TRUE(f.join(*o_node, *s_node));
        ASSERT_TRUE(f.join(*o_node, *t_node));
        ASSERT_TRUE(f.join(*s_node, *t_node));
        f.start_all();
    }

    // Source nodes seal the daemon's identity to the target's key; the target opens it.
    IdentityTransport identity_transport() {
        IdentityTransport it;
        it.target_key = [this](std::uint64_t n) -> std::optional<identity::X25519Public> {
            if (n == t_node->node_id) return t_key.pub;
            return std::nullopt;
        };
        it.unseal_snapshot =
            [this](const StateSnapshot& s) -> std::expected<std::optional<EntityKeypair>, identity::EnvelopeError> {
            auto kp = s.identity_envelope->open(s.head_link.to_bytes(), t_key.secret, s.entity_id.origin_hash());
            if (!kp) return std::unexpected(kp.error());
            return std::optional<EntityKeypair>(std::move(*kp));
        };
        return it;
    }

    static Bytes encoded(const MigrationMessage& m) { return Bytes::from_vector(wire::encode(m).value()); }
};

TEST_F(MigrationEndToEnd, DaemonMovesWithStateIdentityAndEveryEvent) {
    struct Case {
        const char* name;
        std::size_t padding;
        bool orchestrator_is_source;  // the host starts it locally on S instead of from O
    };
    const Case cases[] = {
        {"a few chunks", 20000, false},
        {"about a megabyte", 1u << 20, false},
        {"orchestrated by the source itself", 20000, true},
    };
    constexpr std::uint64_t kBefore = 40, kAtOrchestrator = 15, kAtSource = 25;
    constexpr std::uint64_t kTotal = kBefore + kAtOrchestrator + kAtSource;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host o, s, t;
        o.node = c.orchestrator_is_source ? s_node : o_node;
        s.node = s_node;
        t.node = t_node;
        Host& orch = c.orchestrator_is_source ? s : o;
        s.install(identity_transport());
        t.install(identity_transport());
        if (!c.orchestrator_is_source) o.install(identity_transport());

        auto daemon = std::make_unique<ChainDaemon>(c.padding);
        ASSERT_TRUE(s.registry->register_if_absent(origin, std::make_shared<DaemonHost>(daemon_kp, std::move(daemon))));
        std::uint64_t expected = 0;
        for (std::uint64_t seq = 1; seq <= kTotal; ++seq) expected = chained(expected, chain_event(seq).payload);
        for (std::uint64_t seq = 1; seq <= kBefore; ++seq) ASSERT_TRUE(s.registry->deliver(origin, chain_event(seq)));
        // No keypair of its own: the identity has to come sealed in the snapshot.
        t.target->register_factory(origin, DaemonFactory{std::nullopt, [] { return std::make_unique<ChainDaemon>(); },
                                                         HostSettings{3, 4}});

        // The events after the snapshot keep arriving at the source, which holds them for the
        // target; the target declares itself ready once the source's host has them all.
        std::atomic<bool> source_done{false}, source_ok{true};
        t.ready = [&] { return wait_until([&] { return source_done.load(); }); };
        std::jthread at_source([&] {
            for (std::uint64_t seq = kBefore + kAtOrchestrator + 1; seq <= kTotal && source_ok; ++seq) {
                if (!wait_until([&] { return s.source->buffer_event(origin, chain_event(seq)); })) source_ok = false;
            }
            source_done = true;
        });

        ASSERT_TRUE(orch.orchestrator->begin(origin, s.node->node_id, t.node->node_id));
        for (std::uint64_t seq = kBefore + 1; seq <= kBefore + kAtOrchestrator; ++seq) {
            ASSERT_TRUE(orch.orchestrator->buffer_event(origin, chain_event(seq)));
        }
        const Bytes take = encoded(msg::TakeSnapshot{origin, t.node->node_id});
        if (c.orchestrator_is_source) {
            auto r = f.run(s.node->deliver_migration_locally(take));
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_TRUE(*r);
        } else {
            auto r = f.run(o.node->send_migration(s.node->node_id, take));
            ASSERT_TRUE(r) << r.error().display();
        }

        // The ActivateAck removes the orchestrator's record.
        const bool finished = wait_until([&] { return !orch.orchestrator->phase(origin).has_value(); }, 60s);
        at_source.join();
        ASSERT_TRUE(finished) << "stalled in phase "
                              << static_cast<int>(orch.orchestrator->phase(origin).value_or(MigrationPhase::Complete));
        ASSERT_TRUE(source_ok);
        // S's leftovers are delivered before T acknowledges the activation, but S may still be
        // finishing its cutover.
        ASSERT_TRUE(wait_until([&] { return !s.registry->contains(origin) && s.source->records().size() == 0; }));

        auto host = t.registry->get(origin);
        ASSERT_TRUE(host);
        {
            std::lock_guard lk(host->mu);
            const auto& d = static_cast<const ChainDaemon&>(*host->daemon);
            EXPECT_EQ(d.count_, kTotal);
            EXPECT_EQ(d.hash_, expected);
            EXPECT_EQ(host->head.sequence, kTotal);
            EXPECT_EQ(host->keypair.entity_id(), daemon_kp.entity_id());
            EXPECT_FALSE(host->keypair.is_read_only());
            EXPECT_EQ(host->settings, (HostSettings{3, 4}));
        }
        EXPECT_EQ(t.target->completed(origin)->replayed_through, kTotal);
        EXPECT_EQ(t.target->records().size(), 0u);
        EXPECT_FALSE(t.handler->reassemblers().contains(origin));
        EXPECT_EQ(t.readiness_asked.load(), 1);
        EXPECT_EQ(t.restored.load(), 1);
        EXPECT_EQ(s.cutover.load(), 1);
        EXPECT_EQ(o.failed + s.failed + t.failed, 0);

        // The daemon lives on at the target for the next round's source.
        t.registry->unregister(origin);
        for (auto* h : {&o, &s, &t}) {
            if (h->node) h->node->set_migration_handler(nullptr);
        }
    }
}

TEST_F(MigrationEndToEnd, HostEntryPoints) {
    Host o;
    o.node = o_node;
    const Bytes take = encoded(msg::TakeSnapshot{origin, t_node->node_id});

    // Before a handler is installed there is nothing to deliver to.
    auto none = f.run(o_node->deliver_migration_locally(take));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), AdapterError::connection("no migration handler installed"));

    struct Case {
        const char* name;
        std::uint64_t dest;
        std::size_t size;
        std::string error;
    };
    const Case cases[] = {
        {"a node that is not a peer", 0x1234, 20, "unknown peer"},
        {"itself", o_node->node_id, 20, "unknown peer"},
        {"larger than a packet carries", s_node->node_id, 8109, "event too large: 8109 bytes (limit 8108)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = f.run(o_node->send_migration(c.dest, Bytes::from_vector(std::vector<std::uint8_t>(c.size, 0))));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AdapterError::connection(c.error));
    }

    // S has no handler: it refuses the snapshot request itself, and O's handler ends the migration.
    o.install({});
    ASSERT_TRUE(o.orchestrator->begin(origin, s_node->node_id, t_node->node_id));
    ASSERT_TRUE(f.run(o_node->send_migration(s_node->node_id, take)));
    // The failure hook runs before the record goes.
    ASSERT_TRUE(wait_until([&] { return o.failed.load() == 1 && !o.orchestrator->phase(origin).has_value(); }));

    // A stalled migration is cleared by its host with a MigrationFailed delivered locally; a
    // message the handler refuses is reported as such.
    ASSERT_TRUE(o.orchestrator->begin(origin, s_node->node_id, t_node->node_id));
    auto cleared = f.run(o_node->deliver_migration_locally(
        encoded(msg::MigrationFailed{origin, MigrationFailureReason::state_failed("stalled")})));
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(*cleared);
    EXPECT_EQ(o.failed.load(), 2);
    EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
    auto refused = f.run(o_node->deliver_migration_locally(Bytes::copy_from(std::string_view("\x0b"))));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
}

}  // namespace
}  // namespace kiv::compute
