// Migrations that cannot finish: a target that stops answering, a failure reported by a node of
// the migration, or by a stranger. The daemon must stay on its source with every event it was
// handed, and nothing may be left behind that blocks the next migration.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "compute/chunking.hpp"
#include "harness.hpp"
#include "util/clock.hpp"

using namespace kiv;
using namespace kiv::compute;
using namespace kiv::compute::test;
using identity::EntityKeypair;
using V = Router::Verdict;
using namespace std::chrono_literals;

namespace {

const std::string kPadding(20000, 'x');  // a state of several chunks
constexpr std::chrono::nanoseconds kDeadline = MigrationSubprotocolHandler::kDefaultProgressDeadline;

class Failure : public ::testing::Test {
protected:
    std::map<std::uint64_t, std::unique_ptr<Node>> nodes;
    Router router;
    EntityKeypair daemon_kp = EntityKeypair::generate();
    std::uint64_t origin = daemon_kp.origin_hash();
    std::set<std::uint64_t> dead;  // nodes that neither hear nor say anything any more
    std::uint64_t started_ns = 0;   // the monotonic clock just before the latest start(): no progress is older

    Node& node(std::uint64_t id) {
        auto& slot = nodes[id];
        if (!slot) {
            slot = std::make_unique<Node>(id);
            router.add(*slot);
        }
        return *slot;
    }
    void reset() {
        nodes.clear();
        router = Router{};
        dead.clear();
    }
    // The daemon at `s` after events 1 and 2 (several chunks of state; one output each, so its
    // head sequence is 2), expected at `t`.
    void prepare(Node& s, Node& t) {
        ASSERT_TRUE(s.registry->register_if_absent(origin, std::make_shared<DaemonHost>(daemon_kp, std::make_unique<LogDaemon>(true))));
        ASSERT_TRUE(s.registry->deliver(origin, input(1, "e1")).has_value());
        ASSERT_TRUE(s.registry->deliver(origin, input(2, "e2" + kPadding)).has_value());
        t.target->register_factory(origin, DaemonFactory{daemon_kp, [] { return std::make_unique<LogDaemon>(); }, {}});
    }
    // Starts the migration (the router runs it) with events 3 and 4 held by the orchestrator,
    // and 5 and 6 by the source once it has its snapshot. `dies` says when the target goes
    // silent for good: just before it would handle a message.
    void start(Node& o, Node& s, Node& t, std::function<bool(const Envelope&)> dies) {
        started_ns = clock::mono_ns();
        ASSERT_TRUE(o.orchestrator->begin(origin, s.id, t.id));
        ASSERT_TRUE(o.orchestrator->buffer_event(origin, input(3, "e3")));
        ASSERT_TRUE(o.orchestrator->buffer_event(origin, input(4, "e4")));
        router.filter = [this, &s, t_id = t.id, dies, held = false](const Envelope& e) mutable {
            if (!held && s.source->records().contains(origin)) {
                held = true;
                EXPECT_TRUE(s.source->buffer_event(origin, input(5, "e5")));
                EXPECT_TRUE(s.source->buffer_event(origin, input(6, "e6")));
            }
            if (e.to == t_id && dies(e)) dead.insert(t_id);
            return dead.contains(e.to) || dead.contains(e.from) ? V::Drop : V::Deliver;
        };
        router.send(msg::TakeSnapshot{origin, t.id}, o.id, s.id);
    }
    static std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }
    // Every live node's clock moves `ahead`; the failures they send travel.
    void time_passes(std::chrono::nanoseconds ahead, const std::function<bool(std::uint64_t)>& moving = {}) {
        clock_reads(clock::mono_ns() + ns(ahead), moving);
    }
    // Every live node's clock reads `now` (monotonic); the failures they send travel.
    void clock_reads(std::uint64_t now, const std::function<bool(std::uint64_t)>& moving = {}) {
        for (auto& [id, n] : nodes) {
            if (dead.contains(id)) continue;
            auto out = n->handler->expire(now, moving);
            ASSERT_TRUE(out.has_value()) << out.error().display();
            for (auto& r : *out) router.inject(std::move(r.bytes), id, r.to);
        }
        router.run();
    }
    std::size_t records(Node& n) {
        return n.orchestrator->records().size() + n.source->records().size() + n.target->records().size() +
               n.handler->reassemblers().pending_snapshots();
    }
    static std::vector<std::uint8_t> bytes(const MigrationMessage& m) { return wire::encode(m).value(); }
    // The daemon's log with its long state shortened, for readable failures.
    std::string log_at(Node& n) {
        std::string log = log_of(*n.registry, origin);
        if (auto at = log.find(kPadding); at != std::string::npos) log.replace(at, kPadding.size(), "<state>");
        return log;
    }
    static std::string payloads(const std::vector<CausalEvent>& events) {
        std::string out;
        for (const auto& e : events) out += (out.empty() ? "" : ",") + e.payload.to_string();
        return out;
    }
};

}  // namespace

TEST_F(Failure, ASilentTargetFailsTheMigrationAndTheSourceKeepsItsDaemonWithEveryEvent) {
    struct Case {
        const char* what;
        std::function<bool(const Envelope&)> dies;
    };
    const Case cases[] = {
        {"before the first chunk", [](const Envelope& e) { return e.kind() == kSnapshotReady; }},
        {"mid-transfer", [n = 0](const Envelope& e) mutable { return e.kind() == kSnapshotReady && ++n == 2; }},
        {"after its restore, before the replay", [](const Envelope& e) { return e.kind() == kBufferedEvents; }},
    };
    const std::string full = "e1,e2<state>,e3,e4,e5,e6";
    const std::string without_orchestrators = "e1,e2<state>,e5,e6";
    for (const bool orchestrated_by_source : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, orchestrated by {}", c.what, orchestrated_by_source ? "the source" : "a third node"));
            reset();
            Node &s = node(2), &t = node(3), &o = orchestrated_by_source ? s : node(1);
            prepare(s, t);
            start(o, s, t, c.dies);
            router.run();
            ASSERT_TRUE(s.registry->contains(origin));

            // Nothing fails early: before the deadline, while the target takes in what it is sent
            // (for longer than the deadline), nor within a deadline of when it last did: the end of
            // a long transfer leaves a whole deadline for what follows it.
            // The first moment is counted from before the migration started, not from now: a
            // slow run of the router must not bring it past the deadline of the earliest progress.
            clock_reads(started_ns + ns(kDeadline - 1s));
            const std::uint64_t taken_in_at = clock::mono_ns() + ns(kDeadline + 1s);
            clock_reads(taken_in_at, [](std::uint64_t) { return true; });
            clock_reads(taken_in_at + ns(kDeadline - 1s));
            EXPECT_EQ(o.hooks.failure + s.hooks.failure, 0);
            EXPECT_GT(records(o) + records(s), 0u);

            clock_reads(taken_in_at + ns(kDeadline + 1s));
            EXPECT_EQ(records(o) + records(s), 0u);
            EXPECT_FALSE(s.source->is_claimed(origin));
            EXPECT_GE(o.hooks.failure, 1);
            EXPECT_GE(s.hooks.failure, 1);
            // The source's daemon has what the source held; a co-located orchestrator's events
            // reach it too, in their place, and a remote one gives them back to its host.
            if (orchestrated_by_source) {
                EXPECT_EQ(log_at(s), full);
            } else {
                EXPECT_EQ(log_at(s), without_orchestrators);
                EXPECT_EQ(payloads(o.hooks.returned), "e3,e4");
            }
            EXPECT_TRUE(s.hooks.returned.empty());

            // The daemon moves again, to another node.
            dead.clear();
            Node& t2 = node(4);
            t2.target->register_factory(origin, DaemonFactory{daemon_kp, [] { return std::make_unique<LogDaemon>(); }, {}});
            router.filter = nullptr;
            ASSERT_TRUE(o.orchestrator->begin(origin, s.id, t2.id));
            router.send(msg::TakeSnapshot{origin, t2.id}, o.id, s.id);
            router.run();
            EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
            EXPECT_EQ(log_at(t2), orchestrated_by_source ? full : without_orchestrators);
            EXPECT_FALSE(s.registry->contains(origin));
        }
    }
}

TEST_F(Failure, AfterTheCutoverTheDaemonStaysWithTheTarget) {
    // The source has let the daemon go: a failure can only end the records, and a target that
    // knows the source let go keeps the daemon rather than lose it.
    Node &o = node(1), &s = node(2), &t = node(3);
    prepare(s, t);
    start(o, s, t, [](const Envelope&) { return false; });
    // The orchestrator falls silent just as the source reports its cutover done.
    router.filter = [feed = router.filter, this, o_id = o.id](const Envelope& e) {
        if (e.to == o_id && e.kind() == kCleanupComplete) dead.insert(o_id);
        return feed(e);
    };
    router.run();
    ASSERT_FALSE(s.registry->contains(origin));
    ASSERT_EQ(t.target->records().size(), 1u);
    time_passes(kDeadline + 1s);
    EXPECT_EQ(records(s) + records(t), 0u);
    EXPECT_EQ(log_at(t), "e1,e2<state>,e3,e4,e5,e6");
    ASSERT_TRUE(t.target->completed(origin));
    EXPECT_EQ(t.target->completed(origin)->replayed_through, 6u);

    // A target that fell silent after its replay: the orchestrator gives back nothing it handed
    // over (the target replayed it), and keeps no record.
    reset();
    Node &o2 = node(1), &s2 = node(2), &t2 = node(3);
    prepare(s2, t2);
    start(o2, s2, t2, [](const Envelope& e) { return e.kind() == kActivateTarget; });
    router.run();
    time_passes(kDeadline + 1s);
    EXPECT_EQ(records(o2) + records(s2), 0u);
    EXPECT_TRUE(o2.hooks.returned.empty());
    EXPECT_FALSE(s2.registry->contains(origin));
}

TEST_F(Failure, OnlyTheMigrationsOwnNodesCanFailIt) {
    Node &o = node(1), &s = node(2), &t = node(3);
    prepare(s, t);
    // Every role holds a record: the cutover is held back.
    start(o, s, t, [](const Envelope&) { return false; });
    router.filter = [feed = router.filter](const Envelope& e) { return e.kind() == kCutoverNotify ? V::Hold : feed(e); };
    router.run();
    ASSERT_EQ(o.orchestrator->phase(origin), MigrationPhase::Cutover);
    ASSERT_EQ(records(s), 1u);
    ASSERT_EQ(t.target->records().size(), 1u);

    const std::uint64_t stranger = 99;
    const auto failed = bytes(msg::MigrationFailed{origin, MigrationFailureReason::not_ready()});
    for (Node* n : {&o, &s, &t}) {
        auto res = n->handler->handle_message(failed, stranger);
        ASSERT_FALSE(res.has_value()) << n->id;
        EXPECT_EQ(res.error().text, fmt::format("unexpected sender 0x63 for daemon {:#x}", origin));
        EXPECT_EQ(n->hooks.failure, 0);
    }
    EXPECT_EQ(records(o) + records(s) + records(t), 3u);
    // A pending reassembly listens only to the node whose chunks it holds.
    auto chunk = chunk_snapshot(origin ^ 1, Bytes::copy_from(std::string(8000, 'c')), 5).value()[0];
    ASSERT_TRUE(t.handler->handle_message(bytes(chunk), o.id));
    const auto other = bytes(msg::MigrationFailed{origin ^ 1, MigrationFailureReason::not_ready()});
    EXPECT_FALSE(t.handler->handle_message(other, stranger).has_value());
    EXPECT_TRUE(t.handler->reassemblers().contains(origin ^ 1));
    EXPECT_TRUE(t.handler->handle_message(other, o.id).has_value());
    EXPECT_FALSE(t.handler->reassemblers().contains(origin ^ 1));

    // The target reports a failure to the orchestrator, which passes it on to the source.
    router.filter = nullptr;
    router.held.clear();
    router.inject(failed, t.id, o.id);
    router.run();
    EXPECT_EQ(o.hooks.failure, 1);
    EXPECT_EQ(s.hooks.failure, 1);
    EXPECT_EQ(records(o) + records(s), 0u);
    EXPECT_EQ(log_at(s), "e1,e2<state>,e5,e6");
    EXPECT_EQ(payloads(o.hooks.returned), "e3,e4");
}

TEST_F(Failure, OnePeerCannotTakeEveryReassemblySlot) {
    Node &o = node(1), &s = node(2), &t = node(3);
    // First chunks of snapshots that never complete, from one peer, for as many daemons as the
    // cap over all of them allows.
    const std::uint64_t flooder = 77;
    const std::size_t share = ReassemblyLimits::kDefaultMaxPendingPerPeer;
    for (std::uint64_t d = 1; d <= ReassemblyLimits::kDefaultMaxPending; ++d) {
        auto res = t.handler->handle_message(bytes(msg::SnapshotReady{d, 1, 0, 2, Bytes::copy_from("junk")}), flooder);
        EXPECT_EQ(res.has_value(), d <= share) << d;
    }
    EXPECT_EQ(t.handler->reassemblers().pending_snapshots(), share);
    // A real migration still gets its snapshot through.
    prepare(s, t);
    start(o, s, t, [](const Envelope&) { return false; });
    router.run();
    EXPECT_FALSE(o.orchestrator->phase(origin).has_value());
    EXPECT_TRUE(t.registry->contains(origin));
    EXPECT_EQ(t.handler->reassemblers().pending_snapshots(), share);
}
