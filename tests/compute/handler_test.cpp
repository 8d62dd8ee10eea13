/*
 * Moves a daemon between nodes with the migration handlers and checks what each role is left
 * holding. The orchestrator records the migration and asks the source for a snapshot, which the
 * target restores; events buffered meanwhile are replayed there, then come cutover at the source
 * and activation of the target. The fixture supplies the nodes, one router and the daemon's
 * identity, and router.run() drives the exchange after start(). Several tests hold back one kind
 * of message to stop at a chosen stage, then call a handler directly with forged, early or
 * repeated messages. The rest cover failures, the limits on reassembly, sealed identities and the
 * mesh adapter.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "compute/chunking.hpp"
#include "compute/mesh_handler.hpp"
#include "harness.hpp"
#include "support/x25519.hpp"

using namespace kiv;
using namespace kiv::compute;
using namespace kiv::compute::test;
using identity::EntityKeypair;
using V = Router::Verdict;

namespace {

// Holds what the tests share: nodes by id, the router between them, and one keypair whose origin
// hash names the daemon in every role. Tests that loop over cases empty nodes and replace the
// router themselves, while daemon_kp and origin carry over from case to case.
class Migration : public ::testing::Test {
protected:
    // The nodes sit behind unique_ptr, so a Node& handed out by node() stays valid when further
    // nodes are added. It ends with nodes.clear().
    std::map<std::uint64_t, std::unique_ptr<Node>> nodes;
    Router router;
    EntityKeypair daemon_kp = EntityKeypair::generate();
    // Computed from daemon_kp, so it must be declared after it. It is not recomputed if a test
    // replaces the keypair, so the replacement has to keep the same entity id.
    std::uint64_t origin = daemon_kp.origin_hash();

    // Builds the node on the first request for an id and returns the same one afterwards. The
    // identity counts only on that first call; later it is ignored. This lets one node play two
    // roles: node(1) asked for twice gives two references to one object.
    Node& node(std::uint64_t id, std::optional<IdentityTransport> identity = std::nullopt) {
        auto& slot = nodes[id];
        if (!slot) {
            // Adding to the router happens only here, at creation. A node that outlived a replaced
            // router would therefore be unknown to the new one.
            slot = std::make_unique<Node>(id, std::move(identity));
            router.add(*slot);
        }
        return *slot;
    }
    // The daemon at the source, after two events (two outputs: head sequence 2).
    void host_daemon(Node& s, std::string_view state_extra = "") {
        auto d = std::make_unique<LogDaemon>(true);
        // A failed ASSERT in this helper returns from the helper only, and the calling test runs
        // on. The same holds for start() and the other void helpers.
        ASSERT_TRUE(s.registry->register_if_absent(origin, std::make_shared<DaemonHost>(daemon_kp, std::move(d))));
        ASSERT_TRUE(s.registry->deliver(origin, input(1, "e1")).has_value());
        // The extra text becomes part of the logged event and so of the daemon's state, which is
        // how a test makes the snapshot large enough to need several chunks.
        ASSERT_TRUE(s.registry->deliver(origin, input(2, std::string("e2") + std::string(state_extra))).has_value());
    }
    // Prepares the target to accept the daemon. Without a keypair the factory is a mere
    // placeholder, and the identity must then arrive with the snapshot. The settings 7 and 8 are
    // recognisable values that a test looks for on the restored host.
    void expect_factory(Node& t, std::optional<EntityKeypair> kp) {
        t.target->register_factory(origin, DaemonFactory{std::move(kp), [] { return std::make_unique<LogDaemon>(true); },
                                                         HostSettings{7, 8}});
    }
    // The orchestrator's record has to exist before the source is asked for its snapshot, because
    // the replies are checked against it. The message is only put on its way here; the caller can
    // still buffer events before router.run() carries the migration through.
    void start(Node& o, Node& s, Node& t) {
        ASSERT_TRUE(o.orchestrator->begin(origin, s.id, t.id));
        router.send(msg::TakeSnapshot{origin, t.id}, o.id, s.id);
    }
    // Events for the target held at the orchestrator (3, 4) and, once the source has
    // snapshotted, at the source (5, 6).
    void buffer_everywhere(Node& o, Node& s) {
        // Sequences 3 and 4 follow the two events already delivered at the source, so they are the
        // first ones the target has to replay.
        ASSERT_TRUE(o.orchestrator->buffer_event(origin, input(3, "e3")));
        ASSERT_TRUE(o.orchestrator->buffer_event(origin, input(4, "e4")));
        // The source takes events for the target only once its snapshot exists, and the first
        // SnapshotReady on the router is the sign of that. The done flag is needed because more
        // follow when there are several chunks or the orchestrator passes them on; without it 5
        // and 6 would be buffered again.
        router.filter = [this, &s, done = false](const Envelope& e) mutable {
            if (!done && e.kind() == kSnapshotReady) {
                done = true;
                // EXPECT rather than ASSERT, because a fatal assertion needs a function returning
                // void and this lambda returns a verdict.
                EXPECT_TRUE(s.source->buffer_event(origin, input(5, "e5")));
                EXPECT_TRUE(s.source->buffer_event(origin, input(6, "e6")));
            }
            return V::Deliver;
        };
    }
    // Made of references, so a structured binding such as auto [o, s, t] names the nodes
    // themselves and copies nothing.
    struct Trio {
        Node &o, &s, &t;
    };
    // O, S and T on nodes 1, 2 and 3, the migration started and events buffered at O and S.
    Trio three_apart() {
        Node &o = node(1), &s = node(2), &t = node(3);
        host_daemon(s);
        expect_factory(t, daemon_kp);
        start(o, s, t);
        buffer_everywhere(o, s);
        return {o, s, t};
    }
    // Runs with `held` kinds held back; returns the held messages.
    std::vector<Envelope> run_holding(std::set<std::size_t> held) {
        // This copy is never called itself, so its done flag stays false, and it is what gets
        // restored below. A SnapshotReady passing after that would buffer 5 and 6 again; the
        // callers hold back only kinds that follow the snapshot.
        auto inner = router.filter;
        router.filter = [inner, held](const Envelope& e) {
            // Checked before the inner filter, so a held message does not trigger that filter's
            // side effects.
            if (held.contains(e.kind())) return V::Hold;
            return inner ? inner(e) : V::Deliver;
        };
        router.run();
        router.filter = inner;
        // Takes the messages out and leaves router.held empty, so the caller alone decides whether
        // and when they go on, by injecting them again.
        return std::exchange(router.held, {});
    }
    static std::vector<std::uint8_t> bytes(const MigrationMessage& m) { return wire::encode(m).value(); }
    std::string errors() const {
        std::string out;
        for (const auto& e : router.errors) out += e.display() + "; ";
        return out;
    }
};

}  // namespace

// Runs the whole migration for separate roles, for an orchestrator sharing the source's node and
// for one sharing the target's. The outcome must be the same each time: all six events in order at
// the target, and no working state left behind in any role.
TEST_F(Migration, EveryRolePlacementMovesTheDaemonWithItsEvents) {
    struct Placement {
        std::uint64_t o, s, t;
        std::size_t state_bytes;  // padding of the state: one chunk or several
    };
    for (const auto& p : {Placement{1, 2, 3, 0}, Placement{1, 2, 3, 20000}, Placement{1, 1, 3, 0},
                          Placement{1, 2, 1, 15000}}) {
        SCOPED_TRACE(fmt::format("O={} S={} T={} padding={}", p.o, p.s, p.t, p.state_bytes));
        // Nodes and router are renewed together, and the old filter, which refers to the previous
        // source node, goes with the router.
        nodes.clear();
        router = Router{};
        Node &o = node(p.o), &s = node(p.s), &t = node(p.t);
        host_daemon(s, std::string(p.state_bytes, 'x'));
        expect_factory(t, daemon_kp);
        start(o, s, t);
        buffer_everywhere(o, s);
        router.run();

        const std::string e2 = "e2" + std::string(p.state_bytes, 'x');
        // The log proves order as well as content: e1 and e2 came inside the snapshot, e3 and e4
        // from the orchestrator, e5 and e6 from the source.
        EXPECT_EQ(log_of(*t.registry, origin), "e1," + e2 + ",e3,e4,e5,e6");
        EXPECT_FALSE(s.registry->contains(origin));
        EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
        // A finished migration leaves the live records and stays as a completed entry holding the
        // last sequence replayed.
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
        // Chunks travel once when the orchestrator shares a node with the source (it hands them
        // on itself) or with the target.
        EXPECT_EQ(router.count(kSnapshotReady), p.o == p.t || p.o == p.s ? chunks : 2 * chunks);
        // The only refusal: the ReplayComplete that follows the source's leftovers.
        ASSERT_EQ(router.errors.size(), 1u) << errors();
        // The first phase is the one the message needs, the second the one found. Replaying 5 and
        // 6 makes the target report once more, when the orchestrator has already gone past Replay.
        EXPECT_EQ(router.errors[0], MigrationError::wrong_phase(MigrationPhase::Replay, MigrationPhase::Complete));
    }
}

// Source and target share a registry here, and the source keeps its daemon registered until
// cutover. The restore therefore meets an origin that is already taken, and the migration fails
// with the daemon untouched and the records of all three roles cleared.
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

// Each case spoils one precondition of the restore and expects the exact reason to reach the
// orchestrator. Setup runs on the fresh target before the migration starts.
TEST_F(Migration, TargetRefusalsAnswerTheSourceAndClearTheTarget) {
    struct Case {
        const char* what;
        std::function<void(Node& t)> setup;
        MigrationFailureReason reason;
    };
    const std::uint64_t o_id = 1, s_id = 2, t_id = 3;
    const EntityKeypair other = EntityKeypair::generate();
    // The placeholder case fails because neither side was given an identity transport, so the
    // snapshot carries no envelope to make up for the missing keypair. With the other identity a
    // keypair is there, but it belongs to a different entity than the snapshot.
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
                                                                  // The exception must not escape the handler: it
                                                                  // comes back as a failure reason carrying its text.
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
        // Checked in every case, so the restored hook may run only after a restore that succeeded.
        EXPECT_EQ(t.hooks.restored, 0);
    }
}

// Cutover makes the source give up its daemon, so only the recorded orchestrator may order it. A
// forged notice must leave the daemon, the hook and the buffered events as they were.
TEST_F(Migration, ForgedCutoverNotifyChangesNothing) {
    auto [o, s, t] = three_apart();
    // Holding the notice back stops the source at the last point where it still has both its
    // record and its daemon. The held message is not used again; a handmade one takes its place
    // below.
    auto held = run_holding({kCutoverNotify});
    ASSERT_EQ(held.size(), 1u);

    const std::uint64_t stranger = 99;
    auto forged = s.handler->handle_message(bytes(msg::CutoverNotify{origin, stranger}), stranger);
    ASSERT_FALSE(forged.has_value());
    // 0x63 is the stranger's id 99 in hexadecimal.
    EXPECT_EQ(forged.error().text, fmt::format("unexpected sender 0x63 for daemon {:#x}", origin));
    EXPECT_TRUE(s.registry->contains(origin));
    EXPECT_EQ(s.hooks.cutover, 0);
    // The two are events 5 and 6, still waiting for a valid cutover.
    EXPECT_EQ(s.source->records().with(origin, [](SourceMigrationState& r) { return r.buffered_events.size(); }), 2u);

    // Without a source record a repeat still gets its CleanupComplete, and nothing else happens.
    const std::uint64_t unknown = origin ^ 1;
    // With no record there is no orchestrator to compare the sender with, so even the stranger
    // gets an answer. The unknown origin differs from the real one in its lowest bit.
    auto repeat = s.handler->handle_message(bytes(msg::CutoverNotify{unknown, 3}), stranger);
    ASSERT_TRUE(repeat.has_value());
    ASSERT_EQ(repeat->size(), 1u);
    EXPECT_EQ((*repeat)[0], (MigrationReply{bytes(msg::CleanupComplete{unknown}), stranger}));
    EXPECT_TRUE(s.registry->contains(origin));

    // The genuine orchestrator naming another target: the leftovers still go to the recorded one.
    auto real = s.handler->handle_message(bytes(msg::CutoverNotify{origin, stranger}), o.id);
    ASSERT_TRUE(real.has_value());
    // The order matters: the leftovers come before the CleanupComplete that tells the orchestrator
    // the source has finished.
    ASSERT_EQ(real->size(), 2u);
    EXPECT_EQ((*real)[0].to, t.id);
    // The first byte of an encoded message is its kind.
    EXPECT_EQ((*real)[0].bytes[0], kBufferedEvents);
    EXPECT_EQ((*real)[1], (MigrationReply{bytes(msg::CleanupComplete{origin}), o.id}));
    EXPECT_EQ(s.hooks.cutover, 1);
    // Calling a handler directly only returns its replies. They must be put on the router by hand
    // for the migration to go on.
    for (auto& r : *real) router.inject(std::move(r.bytes), s.id, r.to);
    router.run();
    EXPECT_EQ(log_of(*t.registry, origin), "e1,e2,e3,e4,e5,e6");
    EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
}

// Only the orchestrator exists as a node, so nothing moves the migration on by itself and it stays
// in Snapshot. The forged messages name the right daemon and differ from real ones in their
// sender.
TEST_F(Migration, OnlyTheRecordedPeerMovesAMigrationForward) {
    Node& o = node(1);
    ASSERT_TRUE(o.orchestrator->begin(origin, 2, 3));
    ASSERT_TRUE(o.orchestrator->buffer_event(origin, input(3, "e3")));
    const std::uint64_t stranger = 99;
    const auto chunk = chunk_snapshot(origin, Bytes::copy_from(std::string(8000, 's')), 2).value();
    const MigrationMessage forged[] = {
        msg::RestoreComplete{origin, 2}, msg::ReplayComplete{origin, 2}, msg::ActivateAck{origin, 2},
        msg::CleanupComplete{origin},    chunk[0],
    };
    for (const auto& m : forged) {
        auto res = o.handler->handle_message(bytes(m), stranger);
        ASSERT_FALSE(res.has_value()) << m.index();
        EXPECT_EQ(res.error().text, fmt::format("unexpected sender 0x63 for daemon {:#x}", origin)) << m.index();
    }
    EXPECT_EQ(o.orchestrator->phase(origin), MigrationPhase::Snapshot);
    EXPECT_TRUE(o.orchestrator->buffer_event(origin, input(4, "e4")));
    // Event 3 from before the forgeries and 4 from after them: the refusals neither dropped the
    // buffer nor stopped it from accepting more.
    EXPECT_EQ(o.orchestrator->records().with(origin, [](MigrationState& r) { return r.buffered_events.size(); }), 2u);

    // From the recorded target, a ReplayComplete out of phase is refused too.
    auto early = o.handler->handle_message(bytes(msg::ReplayComplete{origin, 2}), 3);
    ASSERT_FALSE(early.has_value());
    // Node 3 is the recorded target, so the sender check passes and it is the phase check that
    // refuses.
    EXPECT_EQ(early.error(), MigrationError::wrong_phase(MigrationPhase::Replay, MigrationPhase::Snapshot));
}

TEST_F(Migration, ActivateTargetOnlyFromTheOrchestratorAndRepeatable) {
    auto [o, s, t] = three_apart();
    // By now the target has restored and replayed everything, the leftovers included, but its
    // record is still live because activation has not arrived.
    auto held = run_holding({kActivateTarget});
    ASSERT_EQ(held.size(), 1u);
    const std::uint64_t stranger = 99;
    auto forged = t.handler->handle_message(bytes(msg::ActivateTarget{origin}), stranger);
    ASSERT_FALSE(forged.has_value());
    EXPECT_EQ(t.target->records().size(), 1u);

    router.inject(held[0].bytes, held[0].from, held[0].to);
    router.run();
    // The ack names the last sequence replayed. It is 6 because the source's leftovers arrived
    // while the activation was held.
    const auto ack = bytes(msg::ActivateAck{origin, 6});
    ASSERT_EQ(router.count(kActivateAck), 1);
    EXPECT_TRUE(std::ranges::any_of(router.delivered, [&](const Envelope& e) { return e.bytes == ack; }));
    // The sender is still checked once the live record is gone. The orchestrator's repeat gets the
    // same ack byte for byte, so a lost one can be asked for again.
    EXPECT_FALSE(t.handler->handle_message(bytes(msg::ActivateTarget{origin}), stranger).has_value());
    auto again = t.handler->handle_message(bytes(msg::ActivateTarget{origin}), o.id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, (MigrationReplies{{ack, o.id}}));
}

TEST_F(Migration, LeftoversOvertakenByActivationStillReachTheDaemon) {
    auto [o, s, t] = three_apart();
    // The init capture copies the old filter before the assignment replaces it, so the new one can
    // call it without calling itself. The inner call comes first and buffers 5 and 6, then 8 is
    // added, leaving the source with 5, 6, 8 and a gap at 7.
    router.filter = [this, &s, inner = router.filter, added = false](const Envelope& e) mutable {
        const V v = inner(e);
        if (!added && e.kind() == kSnapshotReady) {
            added = true;
            EXPECT_TRUE(s.source->buffer_event(origin, input(8, "e8")));
        }
        // Kind alone is not enough: the orchestrator's own BufferedEvents with 3 and 4 must pass,
        // or the migration would not reach activation.
        if (e.kind() == kBufferedEvents && e.from == s.id) return V::Hold;
        return v;
    };
    router.run();
    EXPECT_EQ(log_of(*t.registry, origin), "e1,e2,e3,e4");
    ASSERT_EQ(t.target->completed(origin)->replayed_through, 4u);

    // 5 and 6 continue the sequence; 8 follows a gap and is not delivered.
    auto leftovers = router.held;
    // The copy taken above is kept for sending the same message a second time once the held ones
    // have been released.
    ASSERT_EQ(leftovers.size(), 1u);
    router.filter = nullptr;
    router.release_held();
    router.run();
    EXPECT_EQ(log_of(*t.registry, origin), "e1,e2,e3,e4,e5,e6");
    EXPECT_EQ(t.target->completed(origin)->replayed_through, 6u);
    // A repeat delivers nothing twice.
    for (auto& e : leftovers) router.inject(e.bytes, e.from, e.to);
    router.run();
    EXPECT_EQ(log_of(*t.registry, origin), "e1,e2,e3,e4,e5,e6");
}

// Tries a stranger's events at different stages of the target and for different role placements.
// The held kinds decide the stage: holding BufferedEvents stops before the replay, and holding
// nothing lets the migration finish first.
TEST_F(Migration, BufferedEventsOnlyFromTheMigrationsOwnPeers) {
    struct Case {
        const char* what;
        std::uint64_t o, s, t;
        std::set<std::size_t> held;  // held back until the stranger has tried
    };
    const Case cases[] = {
        {"live record before the replay", 1, 2, 3, {kBufferedEvents}},
        {"live record, the source known by its leftovers", 1, 2, 3, {kActivateTarget}},
        {"live record, the source named by the co-located orchestrator", 1, 2, 1, {kCutoverNotify}},
        {"completed entry", 1, 2, 3, {}},
        {"live record before the replay, orchestrated by the source", 1, 1, 3, {kBufferedEvents}},
    };
    const std::uint64_t stranger = 99;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nodes.clear();
        router = Router{};
        Node &o = node(c.o), &s = node(c.s), &t = node(c.t);
        host_daemon(s);
        expect_factory(t, daemon_kp);
        start(o, s, t);
        buffer_everywhere(o, s);
        auto held = run_holding(c.held);

        // Gives the number of pending events, or no value once the live record is gone. Comparing
        // the two optionals thus works for the completed case as well.
        auto pending = [&] { return t.target->records().with(origin, [](TargetMigrationState& r) { return r.pending.size(); }); };
        // Read from the live record if there is one, otherwise from the completed entry. In the
        // completed case that is 6, so the forged events below are 7 and 506.
        const std::uint64_t through =
            t.target->records().with(origin, [](TargetMigrationState& r) { return r.replayed_through; })
                .value_or(t.target->completed(origin).value_or(CompletedMigration{}).replayed_through);
        const std::string log = log_of(*t.registry, origin);
        const auto pending_before = pending();
        // The next event in sequence would be delivered at once, one far ahead kept pending.
        const auto forged = bytes(msg::BufferedEvents{origin, {input(through + 1, "x"), input(through + 500, "far")}});
        auto res = t.handler->handle_message(forged, stranger);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().text, fmt::format("unexpected sender 0x63 for daemon {:#x}", origin));
        EXPECT_EQ(log_of(*t.registry, origin), log);
        EXPECT_EQ(pending(), pending_before);
        if (auto done = t.target->completed(origin)) {
            EXPECT_EQ(done->replayed_through, through);
        }

        // The genuine messages still finish the migration.
        for (auto& e : held) router.inject(std::move(e.bytes), e.from, e.to);
        router.run();
        EXPECT_EQ(log_of(*t.registry, origin), "e1,e2,e3,e4,e5,e6");
        EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
        // The stranger's message went straight to the handler, so its refusal is not among the
        // router's errors.
        EXPECT_EQ(router.errors.size(), 1u) << errors();  // the ReplayComplete after the leftovers

        // After completion the source's repeat is still heard (and delivers nothing twice). A
        // target whose orchestrator also took the snapshot cannot tell that node is the source
        // too: it leaves the first other sender of the replay in.
        if (c.o != c.s) {
            EXPECT_FALSE(t.handler->handle_message(forged, stranger).has_value());
        }
        auto repeat = t.handler->handle_message(bytes(msg::BufferedEvents{origin, {input(5, "e5"), input(6, "e6")}}), s.id);
        ASSERT_TRUE(repeat.has_value()) << repeat.error().display();
        // Events 5 and 6 are not beyond the 6 already replayed, so the repeat is accepted with
        // nothing to deliver or report.
        EXPECT_TRUE(repeat->empty());
        EXPECT_EQ(log_of(*t.registry, origin), "e1,e2,e3,e4,e5,e6");
        EXPECT_EQ(t.target->completed(origin)->replayed_through, 6u);
    }
}

// With orchestrator and target on one node, the failure must still cross to the source, or the
// source would keep its migration record for a move that is over.
TEST_F(Migration, CoLocatedOrchestratorAndTargetHearOfFailureToo) {
    Node &ot = node(1), &s = node(2);
    host_daemon(s);
    expect_factory(ot, daemon_kp);
    ot.ready = [](std::uint64_t) { return false; };
    start(ot, s, ot);
    router.run();
    EXPECT_EQ(ot.hooks.failure, 1);
    EXPECT_EQ(s.hooks.failure, 1);
    EXPECT_EQ(s.hooks.reasons[0], MigrationFailureReason::not_ready());
    EXPECT_FALSE(ot.orchestrator->phase(origin).has_value());
    EXPECT_EQ(s.source->records().size(), 0u);
    EXPECT_TRUE(s.registry->contains(origin));
}

TEST_F(Migration, RefusalsThatAnswerNothing) {
    Node &o = node(1), &s = node(2);
    host_daemon(s);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        MigrationError want;
    };
    // In the first case the leading byte 1 selects SnapshotReady, and the two bytes after it are
    // too few to fill one. The others decode properly but refer to a daemon or a migration this
    // node does not have.
    const Case cases[] = {
        {"undecodable", {1, 2, 3}, MigrationError::state_failed("truncated SnapshotReady")},
        {"not hosted here", bytes(msg::TakeSnapshot{origin ^ 1, 3}), MigrationError::daemon_not_found(origin ^ 1)},
        {"restore for no migration", bytes(msg::RestoreComplete{origin, 2}), MigrationError::daemon_not_found(origin)},
        {"events for no migration", bytes(msg::BufferedEvents{origin, {input(3, "x")}}),
         MigrationError::daemon_not_found(origin)},
        {"activation for no migration", bytes(msg::ActivateTarget{origin}), MigrationError::daemon_not_found(origin)},
    };
    for (const auto& c : cases) {
        auto res = s.handler->handle_message(c.bytes, o.id);
        ASSERT_FALSE(res.has_value()) << c.what;
        EXPECT_EQ(res.error(), c.want) << c.what;
    }
    // News of a failure for an unknown migration counts as handled, not as an error, and sends
    // nothing back.
    auto failed = s.handler->handle_message(bytes(msg::MigrationFailed{origin ^ 1, MigrationFailureReason::not_ready()}), 5);
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->empty());

    // A second snapshot while one is under way; a daemon without state.
    ASSERT_TRUE(s.handler->handle_message(bytes(msg::TakeSnapshot{origin, 3}), o.id).has_value());
    EXPECT_EQ(s.handler->handle_message(bytes(msg::TakeSnapshot{origin, 3}), o.id).error(),
              MigrationError::already_migrating(origin));
    // Ends the first snapshot's migration. Otherwise the next request would again be refused as
    // already migrating and never reach the check for a stateless daemon.
    s.source->abort(origin);
    static_cast<LogDaemon&>(*s.registry->get(origin)->daemon).stateless = true;
    EXPECT_EQ(s.handler->handle_message(bytes(msg::TakeSnapshot{origin, 3}), o.id).error(),
              MigrationError::state_failed("daemon is stateless or snapshot failed"));
    EXPECT_EQ(s.source->records().size(), 0u);
    // A failed attempt must leave neither record nor claim. A record left behind would make the
    // source look busy to the next TakeSnapshot.
    EXPECT_FALSE(s.source->is_claimed(origin));
}

TEST_F(Migration, TargetSideOfSnapshotReady) {
    Node& t = node(3);
    expect_factory(t, daemon_kp);
    // A complete snapshot that does not parse.
    auto bad = t.handler->handle_message(bytes(msg::SnapshotReady{origin, 2, 0, 1, Bytes::copy_from("junk")}), 1);
    // Unlike a reassembly fault, a snapshot that arrives whole but cannot be parsed is a handled
    // message: the result has a value, and the failure travels in the reply to the sender.
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(*bad, (MigrationReplies{{bytes(msg::MigrationFailed{origin, MigrationFailureReason::state_failed(
                                                                           "failed to parse snapshot bytes on target")}),
                                       1}}));
    // Reassembly faults are errors and answer nothing.
    auto zero = t.handler->restore_on_target(origin, Bytes::copy_from("x"), 2, 0, 0, 1);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().text, "snapshot reassembly failed: ZeroTotalChunks");

    // A snapshot restored once is not restored again: the last chunk is answered again.
    Node& s = node(2);
    host_daemon(s);
    // Taken straight from the registry, so the source's handler keeps no record and only the
    // target's side is exercised.
    auto snap = s.registry->take_snapshot(origin).value().try_to_bytes().value();
    // Through sequence 2, as chunk 0 of 1, so this single message completes the snapshot.
    const auto ready = bytes(msg::SnapshotReady{origin, 2, 0, 1, Bytes::from_vector(std::move(snap))});
    const MigrationReplies restored{{bytes(msg::RestoreComplete{origin, 2}), 1}};
    EXPECT_EQ(t.handler->handle_message(ready, 1).value(), restored);
    EXPECT_EQ(t.handler->handle_message(ready, 1).value(), restored);
    // Both calls gave the same reply but the hook ran once, so the second did not build the daemon
    // again.
    EXPECT_EQ(t.hooks.restored, 1);
    EXPECT_EQ(log_of(*t.registry, origin), "e1,e2");
}

TEST_F(Migration, ReassemblyIsCappedOverAllDaemons) {
    Node& t = node(3);
    // With room for one pending snapshot, the byte limit of 1 << 20 plays no part here, as the
    // chunks carry one byte each.
    t.handler->set_reassembly_limits({.max_pending_snapshots = 1, .max_buffered_bytes = 1 << 20});
    // Chunk 0 of 2: the second never comes, so this reassembly stays open and takes up the only
    // place.
    const auto first = bytes(msg::SnapshotReady{origin, 2, 0, 2, Bytes::copy_from("a")});
    const auto second = bytes(msg::SnapshotReady{origin ^ 1, 2, 0, 2, Bytes::copy_from("b")});
    EXPECT_TRUE(t.handler->handle_message(first, 1).value().empty());
    auto refused = t.handler->handle_message(second, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "snapshot reassembly failed: TooManyPendingSnapshots { pending: 1, cap: 1 }");
    // A failed migration gives its reassembly back.
    ASSERT_TRUE(t.handler->handle_message(bytes(msg::MigrationFailed{origin, MigrationFailureReason::not_ready()}), 1));
    EXPECT_EQ(t.handler->reassemblers().pending_snapshots(), 0u);
    // The message refused before is now accepted. The reply is empty because one of its two chunks
    // is still to come.
    EXPECT_TRUE(t.handler->handle_message(second, 1).value().empty());
}

// Carries the daemon's keypair inside the snapshot, sealed to the target's public key, so the
// target needs no copy beforehand. Then breaks the opening and the sealing in turn and expects the
// daemon to stay at the source.
TEST_F(Migration, IdentityTravelsSealedToTheTarget) {
    kiv::test::X25519Pair target_key;
    const std::uint64_t t_id = 3;
    IdentityTransport at_source;
    at_source.target_key = [&](std::uint64_t n) -> std::optional<identity::X25519Public> {
        // The source can seal only for a node whose key it knows; for others it gets no key.
        if (n == t_id) return target_key.pub;
        return std::nullopt;
    };
    IdentityTransport at_target;
    at_target.unseal_snapshot = [&](const StateSnapshot& s)
        -> std::expected<std::optional<EntityKeypair>, identity::EnvelopeError> {
        // Opening takes the snapshot's own head link and origin hash besides the secret key, so
        // all of them must come from the same snapshot.
        auto kp = s.identity_envelope->open(s.head_link.to_bytes(), target_key.secret, s.entity_id.origin_hash());
        if (!kp) return std::unexpected(kp.error());
        return std::optional<EntityKeypair>(std::move(*kp));
    };
    Node &o = node(1), &s = node(2, at_source), &t = node(t_id, at_target);
    host_daemon(s);
    expect_factory(t, std::nullopt);  // no identity of its own: it must come in the envelope
    start(o, s, t);
    router.run();
    auto host = t.registry->get(origin);
    ASSERT_TRUE(host) << errors();
    // The restored host can sign, so the private half arrived and not merely the public identity.
    EXPECT_FALSE(host->keypair.is_read_only());
    EXPECT_EQ(host->keypair.entity_id(), daemon_kp.entity_id());

    // A target that cannot open it, and a source that cannot seal.
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string text;
    };
    // The order matters, because the setups change things for good. The second case strips the
    // private half from daemon_kp, after which no later case could seal. The altered unseal of the
    // first remains too, but the second already fails at the source.
    const Case cases[] = {
        {"unseal gives nothing",
         [&] {
             at_target.unseal_snapshot = [](const StateSnapshot&) {
                 // A default-built expected holds a value, here an empty optional: the call
                 // succeeds without giving a keypair, which is not the same as returning an error.
                 return std::expected<std::optional<EntityKeypair>, identity::EnvelopeError>{};
             };
         },
         "identity envelope open failed: identity envelope present on snapshot but `unseal_snapshot` returned "
         "Ok(None) \xE2\x80\x94 refusing to fall back to the pre-provisioned keypair; a present envelope mandates "
         "envelope-sourced identity transport"},
        {"public-only daemon at the source", [&] { daemon_kp = EntityKeypair::public_only(daemon_kp.entity_id()); },
         fmt::format("identity envelope seal failed: state operation failed: identity envelope seal failed for daemon "
                     "{:#x}: identity envelope: source keypair is public-only; cannot attest",
                     origin)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before the nodes are built, since node() takes the transport by value and a
        // later change to at_target would not reach them.
        c.setup();
        nodes.clear();
        router = Router{};
        Node &o2 = node(1), &s2 = node(2, at_source), &t2 = node(t_id, at_target);
        host_daemon(s2);
        expect_factory(t2, std::nullopt);
        start(o2, s2, t2);
        router.run();
        ASSERT_EQ(o2.hooks.failure, 1) << errors();
        EXPECT_EQ(o2.hooks.reasons[0].message, c.text);
        EXPECT_FALSE(t2.registry->contains(origin));
        EXPECT_TRUE(s2.registry->contains(origin));
    }
}

TEST_F(Migration, MeshFormOfTheHandler) {
    Node& s = node(2);
    host_daemon(s);
    // The node goes on owning its handler, so the shared_ptr gets a deleter that does nothing. A
    // normal one would free the handler twice.
    MeshMigrationHandler mesh_form(std::shared_ptr<MigrationSubprotocolHandler>(s.handler.get(), [](auto*) {}));
    // Called through the interface the mesh sees, which returns an optional list of replies and so
    // drops the error's details.
    mesh::MigrationHandler& installed = mesh_form;
    // A refusal is "none"; replies keep their order, bytes and destinations.
    EXPECT_FALSE(installed.handle_message(bytes(msg::TakeSnapshot{origin ^ 1, 3}), 1).has_value());
    auto replies = installed.handle_message(bytes(msg::TakeSnapshot{origin, 3}), 1);
    ASSERT_TRUE(replies.has_value());
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0].destination, 1u);
    auto ready = wire::decode((*replies)[0].message.span());
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(std::get<msg::SnapshotReady>(*ready).daemon_origin, origin);
}
