/*
 * Exercises the two ends and the coordinator of a daemon migration, together with the daemon host
 * and registry they rest on. Most tests build a Hosted daemon, act on it through its registry or a
 * handler, and then read back the log, the migration record or the host's chain state. A snapshot
 * taken from one registry is typically restored into another, standing for the move between nodes.
 * Refusals are checked for their exact error and often for what they leave behind, because a later
 * step has to be able to continue from that state.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.hpp"
#include "util/hash.hpp"

using namespace kiv;
using namespace kiv::compute;
using namespace kiv::compute::test;
using identity::EntityKeypair;

namespace {

// A live daemon in a registry of its own, so two Hosted values share no state. Member order
// matters: origin is computed from kp during initialization, and the constructor body needs kp,
// origin and registry already built.
struct Hosted {
    EntityKeypair kp = EntityKeypair::generate();
    std::uint64_t origin = kp.origin_hash();
    std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>();
    std::shared_ptr<DaemonHost> host;
    // With echo off the daemon only logs its input and produces no output, so the host's causal
    // head stays put. Pass true when a test needs outputs to extend the chain.
    explicit Hosted(bool echo = false) {
        host = std::make_shared<DaemonHost>(kp, std::make_unique<LogDaemon>(echo));
        registry->register_if_absent(origin, host);
    }
    std::string log() const { return log_of(*registry, origin); }
};

// Builds a target record as if everything up to replayed had already been applied. The payload
// follows from the sequence, so sequence 11 carries "e11" and the log shows which events ran and
// in what order.
TargetMigrationState record_at(std::uint64_t origin, std::uint64_t replayed, std::vector<std::uint64_t> pending) {
    TargetMigrationState r;
    r.daemon_origin = origin;
    r.replayed_through = replayed;
    for (auto seq : pending) r.pending.emplace(seq, input(seq, fmt::format("e{}", seq)));
    return r;
}

// The callers compare against ascending lists, so this relies on pending iterating in sequence
// order: 12 comes before 13 even when it was inserted later.
std::vector<std::uint64_t> keys(const TargetMigrationState& r) {
    std::vector<std::uint64_t> out;
    for (const auto& [k, v] : r.pending) out.push_back(k);
    return out;
}

}  // namespace

TEST(DrainPending, DeliversTheContinuousRunAndDropsRepeats) {
    Hosted d;
    // Starting after 10, the drain applies 11 and 12 and stops at the gap where 13 should be, so
    // 14 keeps waiting. Sequence 5 is at or below replayed_through, so it is discarded without
    // reaching the daemon.
    auto r = record_at(d.origin, 10, {11, 12, 14, 5});
    ASSERT_TRUE(MigrationTargetHandler::drain_pending(*d.registry, r).has_value());
    EXPECT_EQ(d.log(), "e11,e12");
    EXPECT_EQ(r.replayed_through, 12u);
    EXPECT_EQ(r.last_link.sequence, 12u);
    EXPECT_EQ(keys(r), std::vector<std::uint64_t>{14});

    // The top of the range: UINT64_MAX has no successor, so the drain must end there with
    // replayed_through holding that value, not wrapping round to 0.
    auto top = record_at(d.origin, UINT64_MAX - 1, {UINT64_MAX});
    ASSERT_TRUE(MigrationTargetHandler::drain_pending(*d.registry, top).has_value());
    EXPECT_EQ(top.replayed_through, UINT64_MAX);
    EXPECT_TRUE(top.pending.empty());
}

TEST(DrainPending, AFailedDeliveryRequeuesItAndTheRest) {
    Hosted d;
    auto r = record_at(d.origin, 10, {11, 13});
    // Sequence 12 is added by hand because record_at can only give it the payload "e12", and the
    // daemon refuses "fail".
    r.pending.emplace(12, input(12, "fail"));
    auto res = MigrationTargetHandler::drain_pending(*d.registry, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), MigrationError::state_failed("daemon process failed: refused"));
    EXPECT_EQ(d.log(), "e11");
    // Progress counts only successful deliveries. With 11 applied and 12 back in pending beside
    // 13, another drain would resume at 12 without repeating 11 or losing an event.
    EXPECT_EQ(r.replayed_through, 11u);
    EXPECT_EQ(keys(r), (std::vector<std::uint64_t>{12, 13}));
    EXPECT_EQ(d.host->counters.process_errors, 1u);

    // A daemon that throws fails the same way.
    auto t = record_at(d.origin, 20, {});
    // The exception must not escape the drain: its text, "boom", comes back as an ordinary error
    // value in the same wrapping as a refusal.
    t.pending.emplace(21, input(21, "throw"));
    EXPECT_EQ(MigrationTargetHandler::drain_pending(*d.registry, t).error(),
              MigrationError::state_failed("daemon process failed: boom"));
}

TEST(TargetRole, CompleteAndAbort) {
    Hosted src;
    auto registry = std::make_shared<DaemonRegistry>();
    MigrationTargetHandler target(registry);
    auto snap = src.registry->take_snapshot(src.origin).value();
    target.register_factory(src.origin, DaemonFactory{src.kp, nullptr, {}});
    // The target's registry is empty at this point, so the restore is what puts the daemon there.
    // The 1 passed after the 2 is the node that orchestrator_node reports.
    ASSERT_TRUE(target.restore_snapshot(snap, src.origin, 2, 1, src.kp, std::make_unique<LogDaemon>(), {}).has_value());
    EXPECT_EQ(target.orchestrator_node(src.origin), 1u);

    // A second restore while the record lives touches nothing.
    auto again = target.restore_snapshot(snap, src.origin, 2, 1, src.kp, std::make_unique<LogDaemon>(), {});
    EXPECT_EQ(again.error(), MigrationError::already_migrating(src.origin));
    // Taken after the refused restore and before completion, so the later comparison proves that
    // completing keeps this very host instance instead of building a new one.
    auto host = registry->get(src.origin);

    ASSERT_TRUE(target.complete(src.origin).has_value());
    // Completion can be repeated. The first call turns the live record into a completed entry, and
    // the second succeeds on that entry, so a duplicate request does no harm.
    ASSERT_TRUE(target.complete(src.origin).has_value());
    EXPECT_EQ(target.orchestrator_node(src.origin), 1u);  // from the completed entry
    EXPECT_FALSE(target.factories().contains(src.origin));
    EXPECT_EQ(registry->get(src.origin), host);

    // After completion there is only the completed entry left to abort. Dropping it makes the
    // daemon unknown to complete(), while the running daemon keeps its registration.
    target.abort(src.origin);
    EXPECT_FALSE(target.completed(src.origin).has_value());
    EXPECT_EQ(target.complete(src.origin).error(), MigrationError::daemon_not_found(src.origin));
    EXPECT_TRUE(registry->contains(src.origin));  // only a live record's daemon is unregistered
}

TEST(TargetRole, RestoreChecksIdentity) {
    Hosted src;
    auto snap = src.registry->take_snapshot(src.origin).value();
    MigrationTargetHandler target(std::make_shared<DaemonRegistry>());
    // Flipping the lowest bit gives an origin that is sure to differ from the real one.
    auto wrong_origin = target.restore_snapshot(snap, src.origin ^ 1, 2, 1, src.kp, std::make_unique<LogDaemon>(), {});
    EXPECT_EQ(wrong_origin.error().text,
              fmt::format("snapshot origin {:#x} does not match daemon {:#x}", src.origin, src.origin ^ 1));
    const auto other = EntityKeypair::generate();
    // The origin matches here, so the refusal comes from comparing the snapshot's entity with the
    // keypair's. The same target accepts src.origin in the last restore, so this failure must
    // leave no record or registration that would block it.
    auto wrong_key = target.restore_snapshot(snap, src.origin, 2, 1, other, std::make_unique<LogDaemon>(), {});
    EXPECT_EQ(wrong_key.error().text, fmt::format("restore failed: snapshot entity {} does not match keypair entity {}",
                                                  src.kp.entity_id().debug(), other.entity_id().debug()));
    EXPECT_TRUE(wrong_key.error().text.find("EntityId(") != std::string::npos);
    // A public-only keypair of the right entity is accepted.
    EXPECT_TRUE(target
                    .restore_snapshot(snap, src.origin, 2, 1, EntityKeypair::public_only(src.kp.entity_id()),
                                      std::make_unique<LogDaemon>(), {})
                    .has_value());
}

TEST(OrchestratorRole, SnapshotReadyChecksTheDaemonOfASingleChunk) {
    Hosted mine, other;
    MigrationOrchestrator o(mine.registry);
    ASSERT_TRUE(o.begin(mine.origin, 2, 3));
    // A well-formed snapshot of the wrong daemon: it parses, so only the origin comparison can
    // reject it.
    auto foreign = other.registry->take_snapshot(other.origin).value().try_to_bytes().value();
    // Index 0 of 1 means the whole snapshot is in this chunk, which lets the orchestrator parse it
    // and check its origin straight away.
    auto res = o.on_snapshot_ready(mine.origin, Bytes::from_vector(std::move(foreign)), 0, 0, 1);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().text,
              fmt::format("snapshot origin {:#x} does not match daemon {:#x}", other.origin, mine.origin));
    // A rejected snapshot must not advance the migration. The phase stays at Snapshot, so the
    // correct bytes can still be accepted below.
    EXPECT_EQ(o.phase(mine.origin), MigrationPhase::Snapshot);
    EXPECT_EQ(o.on_snapshot_ready(mine.origin, Bytes::copy_from("junk"), 0, 0, 1).error().text,
              "failed to parse snapshot bytes");

    auto own = mine.registry->take_snapshot(mine.origin).value().try_to_bytes().value();
    auto fwd = o.on_snapshot_ready(mine.origin, Bytes::from_vector(std::move(own)), 0, 0, 1);
    ASSERT_TRUE(fwd.has_value());
    EXPECT_EQ(o.phase(mine.origin), MigrationPhase::Transfer);
    EXPECT_TRUE(o.records().with(mine.origin, [](MigrationState& s) { return s.snapshot.has_value(); }).value());
    // Empty bytes would not parse either, so getting daemon_not_found shows that the migration is
    // looked up before the payload is examined.
    EXPECT_EQ(o.on_snapshot_ready(mine.origin ^ 1, Bytes{}, 0, 0, 1).error(),
              MigrationError::daemon_not_found(mine.origin ^ 1));
}

TEST(SourceRole, ClaimsAreReleasedOnEveryPath) {
    MigrationSourceHandler source(std::make_shared<DaemonRegistry>());
    {
        // The claim is a scoped guard: while it lives a second claim on 7 is refused, and leaving
        // the block releases it without an explicit call.
        auto claim = source.try_claim(7);
        ASSERT_TRUE(claim.has_value());
        EXPECT_FALSE(source.try_claim(7).has_value());
        EXPECT_TRUE(source.is_claimed(7));
    }
    EXPECT_FALSE(source.is_claimed(7));
    auto claim = source.try_claim(7);
    // An early release frees the origin at once, although the claim object itself lives on until
    // the test ends.
    claim->release();
    EXPECT_FALSE(source.is_claimed(7));
    source.abort(7);  // nothing to remove is fine
    EXPECT_FALSE(source.orchestrator_node(7).has_value());
}

TEST(DaemonHostDelivery, ChainsOutputsAndTracksTheHorizon) {
    Hosted d(true);
    auto& h = *d.host;
    EXPECT_EQ(horizon_filter({}), 0u);

    // Two outputs from one event: sequences n+1 and n+2, each parented on the one before.
    struct TwoOut : LogDaemon {
        std::expected<std::vector<Bytes>, DaemonError> process(const CausalEvent&) override {
            return std::vector<Bytes>{Bytes::copy_from("a"), Bytes::copy_from("b")};
        }
    };
    // Swapping the daemon inside the host keeps its head, horizon and counters, so the chain
    // carries on across the different behaviours used in this test.
    h.daemon = std::make_unique<TwoOut>();
    auto out = d.registry->deliver(d.origin, input(4, "x"));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    const auto& first = (*out)[0];
    const auto& second = (*out)[1];
    EXPECT_EQ(first.link.sequence, 1u);
    EXPECT_EQ(second.link.sequence, 2u);
    EXPECT_EQ(first.link.origin_hash, d.origin);
    // The first output hangs off the starting head, which has sequence 0, zero in its other fields
    // and an empty payload.
    EXPECT_EQ(first.link.parent_hash, parent_hash(CausalLink{d.origin, 0, 0, 0}, Bytes{}));
    const auto link = first.link.to_bytes();
    std::string buf(reinterpret_cast<const char*>(link.data()), link.size());
    buf += "a";
    // The parent hash is recomputed by hand as XXH3 over the previous link's bytes followed by its
    // payload, so the byte order of that input is pinned independently of parent_hash().
    EXPECT_EQ(second.link.parent_hash, hash::xxh3_64(buf));
    // The event being processed is already in the horizon when its outputs are stamped: origin
    // 0xE0E0 at sequence 4.
    EXPECT_EQ(first.link.horizon_bits, horizon_filter({{0xE0E0, 4}}));
    EXPECT_NE(first.link.horizon_bits, 0u);
    EXPECT_EQ(h.head, second.link);
    EXPECT_EQ(h.last_payload.to_string(), "b");
    // One event, two outputs and no errors. The horizon version beside it rises once for the
    // event, not once per output.
    EXPECT_EQ(h.counters, (DaemonCounters{1, 2, 0}));
    EXPECT_EQ(h.horizon_version, 1u);

    // No outputs: head stays, horizon moves; an older sequence moves nothing.
    h.daemon = std::make_unique<LogDaemon>(false);
    ASSERT_TRUE(d.registry->deliver(d.origin, input(9, "y")).has_value());
    EXPECT_EQ(h.head, second.link);
    EXPECT_EQ(h.horizon.at(0xE0E0), 9u);
    EXPECT_EQ(h.horizon_version, 2u);
    // Sequence 3 is behind the recorded 9. The delivery still succeeds, but the horizon never
    // moves backwards and its version stays at 2.
    ASSERT_TRUE(d.registry->deliver(d.origin, input(3, "z")).has_value());
    EXPECT_EQ(h.horizon.at(0xE0E0), 9u);
    EXPECT_EQ(h.horizon_version, 2u);

    // The end of the chain.
    h.daemon = std::make_unique<LogDaemon>(true);
    h.head.sequence = UINT64_MAX;
    auto overflow = d.registry->deliver(d.origin, input(10, "w"));
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().display(), "daemon process failed: causal sequence overflow");

    EXPECT_EQ(d.registry->deliver(d.origin ^ 1, input(1, "q")).error().display(),
              fmt::format("daemon not found: {:#x}", d.origin ^ 1));
}

TEST(DaemonHostSnapshot, CarriesLedgerAndRestoresIt) {
    Hosted d(true);
    ASSERT_TRUE(d.registry->deliver(d.origin, input(1, "e1")).has_value());
    // One entry without the optional bytes and one with them, so both forms pass through encoding,
    // decoding and restore.
    d.host->ledger->put({5, mesh::ChannelName::create("b").value(), std::nullopt});
    d.host->ledger->put({5, mesh::ChannelName::create("a").value(), std::vector<std::uint8_t>{1, 2}});
    auto snap = d.registry->take_snapshot(d.origin).value();
    EXPECT_EQ(snap.seq_through, 1u);
    EXPECT_EQ(snap.head_link, d.host->head);
    EXPECT_EQ(snap.state.to_string(), "e1");
    EXPECT_EQ(snap.horizon, d.host->horizon);
    EXPECT_EQ(DaemonBindings::decode(snap.bindings_bytes)->entries, d.host->ledger->entries());

    DaemonRegistry target;
    ASSERT_TRUE(target.restore_host(d.origin, snap, d.kp, std::make_unique<LogDaemon>(), {3, 4}).has_value());
    auto h = target.get(d.origin);
    EXPECT_EQ(h->ledger->entries(), d.host->ledger->entries());
    EXPECT_EQ(h->last_payload.to_string(), "e1");  // no head payload in a snapshot: the state stands in
    EXPECT_EQ(h->horizon, snap.horizon);
    // Counters describe the local host and are not carried over, so a restored daemon starts from
    // zero.
    EXPECT_EQ(h->counters, DaemonCounters{});
    EXPECT_EQ(target.restore_host(d.origin, snap, d.kp, std::make_unique<LogDaemon>(), {}).error().display(),
              fmt::format("daemon process failed: daemon {:#x} already registered", d.origin));

    DaemonRegistry other;
    // Both damaged variants are copies, so each has a single defect and snap itself stays valid.
    auto broken = snap;
    broken.bindings_bytes = {1, 0, 0, 0, 0};
    EXPECT_EQ(other.restore_host(d.origin, broken, d.kp, std::make_unique<LogDaemon>(), {}).error().display(),
              "restore failed: snapshot bindings_bytes failed to decode \xE2\x80\x94 tampered or corrupt snapshot");
    auto unrestorable = snap;
    unrestorable.state = Bytes::copy_from("unrestorable");
    EXPECT_EQ(other.restore_host(d.origin, unrestorable, d.kp, std::make_unique<LogDaemon>(), {}).error().display(),
              "restore failed: bad state");
    // Neither failed restore may leave a half-built daemon registered, or a later attempt with a
    // good snapshot would be refused as a duplicate.
    EXPECT_FALSE(other.contains(d.origin));

    // The registry hands out the full keypair, secret included, only while the daemon is
    // registered; after unregister the lookup comes back empty.
    EXPECT_TRUE(d.registry->daemon_keypair(d.origin).has_value());
    EXPECT_FALSE(d.registry->daemon_keypair(d.origin)->is_read_only());
    ASSERT_TRUE(d.registry->unregister(d.origin).has_value());
    EXPECT_EQ(d.registry->unregister(d.origin).error(), DaemonError::not_found(d.origin));
    EXPECT_FALSE(d.registry->daemon_keypair(d.origin).has_value());
}

TEST(DaemonError, Texts) {
    EXPECT_EQ(DaemonError::snapshot_failed("x").display(), "snapshot failed: x");
    EXPECT_EQ(DaemonError::concurrently_removed(0x2a).display(),
              "daemon 0x2a was swapped or unregistered concurrently; mutation did not land");
}
