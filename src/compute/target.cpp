/*
 * Restores a daemon from a snapshot, feeds it the events that follow in unbroken sequence, and
 * remembers finished migrations. restore_snapshot creates the record the later steps work on;
 * drain_pending moves its pending events into the daemon; complete turns it into a completed
 * entry, which deliver_after_completion uses to take late events. What links these steps is
 * replayed_through: events at or below it count as delivered, and the next one wanted is one above
 * it.
 */
#include "compute/target.hpp"

#include <fmt/format.h>

#include <limits>

#include "compute/orchestrator.hpp"
#include "util/clock.hpp"

namespace kiv::compute {

std::expected<void, MigrationError> MigrationTargetHandler::restore_snapshot(
    const StateSnapshot& snapshot, std::uint64_t daemon_origin, std::uint64_t source_node,
    std::uint64_t orchestrator_node, identity::EntityKeypair keypair, std::unique_ptr<Daemon> daemon,
    HostSettings settings) {
    if (records_.contains(daemon_origin)) return std::unexpected(MigrationError::already_migrating(daemon_origin));
    // The origin is derived again from the snapshot's entity, so a snapshot of another daemon is
    // refused before anything is registered.
    const std::uint64_t computed = snapshot.entity_id.origin_hash();
    if (computed != daemon_origin) return std::unexpected(origin_mismatch(computed, daemon_origin));
    if (keypair.entity_id() != snapshot.entity_id) {
        return std::unexpected(MigrationError::state_failed(
            DaemonError::restore_failed(fmt::format("snapshot entity {} does not match keypair entity {}",
                                                    snapshot.entity_id.debug(), keypair.entity_id().debug()))
                .display()));
    }
    // The record is stored after this succeeds, so a failed restore leaves no record behind and
    // does not block a later attempt as already migrating.
    if (auto ok = registry_->restore_host(daemon_origin, snapshot, std::move(keypair), std::move(daemon), settings);
        !ok) {
        return std::unexpected(MigrationError::state_failed(ok.error().display()));
    }
    TargetMigrationState s;
    s.started_at = clock::mono_ns();
    s.last_progress = s.started_at;
    s.daemon_origin = daemon_origin;
    s.source_node = source_node;
    s.orchestrator_node = orchestrator_node;
    // The snapshot already contains the events up to seq_through: with 40 here, the first event
    // replayed is 41, and last_link is the link it continues from.
    s.replayed_through = snapshot.seq_through;
    s.last_link = snapshot.head_link;
    records_.put(daemon_origin, std::move(s));
    return {};
}

std::expected<void, MigrationError> MigrationTargetHandler::drain_pending(const DaemonRegistry& registry,
                                                                          TargetMigrationState& record) {
    std::vector<CausalEvent> run;
    // Collects the unbroken run after the mark. With the mark at 5 and 4, 6, 7 and 9 pending, it
    // takes 6 and 7 and stops at the missing 8; the erase below then drops 4, and 9 waits for a
    // later call. The loop condition ends the search at the largest sequence, where ++next would
    // wrap to 0.
    for (std::uint64_t next = record.replayed_through; next != std::numeric_limits<std::uint64_t>::max();) {
        auto it = record.pending.find(++next);
        if (it == record.pending.end()) break;
        run.push_back(std::move(it->second));
        record.pending.erase(it);
    }
    // What is left at or below the delivered mark repeats what the daemon already has.
    record.pending.erase(record.pending.begin(), record.pending.upper_bound(record.replayed_through));

    for (std::size_t i = 0; i < run.size(); ++i) {
        auto out = registry.deliver(record.daemon_origin, run[i]);
        if (!out) {
            // Puts back the failed event and those after it. If 6 was delivered and 7 failed, the
            // mark stays at 6 and 7 is pending again, so the next drain resumes there without
            // repeating 6.
            for (std::size_t j = i; j < run.size(); ++j) {
                const std::uint64_t seq = run[j].link.sequence;
                record.pending.insert_or_assign(seq, std::move(run[j]));
            }
            return std::unexpected(MigrationError::state_failed(out.error().display()));
        }
        record.replayed_through = run[i].link.sequence;
        record.last_link = run[i].link;
    }
    return {};
}

bool MigrationTargetHandler::admit_events_from(std::uint64_t from, std::uint64_t orchestrator, std::uint64_t& source,
                                               std::uint64_t local_node, bool replay_begun) {
    if (from == orchestrator || from == source) return true;
    // Co-located with the orchestrator, the source was named by its record.
    const bool source_named = source != orchestrator || orchestrator == local_node;
    // With orchestrator 1, source 1 and local node 3, the source is still unnamed: node 2 is
    // refused before the replay begins, and afterwards it is admitted and becomes the source. A
    // later call from node 4 is then refused.
    if (source_named || !replay_begun) return false;
    source = from;
    return true;
}

std::optional<std::expected<void, MigrationError>> MigrationTargetHandler::deliver_after_completion(
    std::uint64_t daemon_origin, std::uint64_t from, std::uint64_t local_node, std::vector<CausalEvent> events) {
    // Held from reading the mark to storing the new one; otherwise two late batches could start
    // from the same mark and deliver the same events twice.
    std::lock_guard lk(after_completion_mu_);
    auto done = completed_.get(daemon_origin);
    if (!done) return std::nullopt;
    std::uint64_t source = done->source_node;
    if (!admit_events_from(from, done->orchestrator_node, source, local_node, true)) {
        return std::unexpected(unexpected_sender(from, daemon_origin));
    }
    // Sorts the batch and drops repeats; of two events with the same sequence, the later in the
    // batch stays.
    std::map<std::uint64_t, CausalEvent> by_seq;
    for (auto& e : events) {
        const std::uint64_t seq = e.link.sequence;
        by_seq.insert_or_assign(seq, std::move(e));
    }
    std::uint64_t through = done->replayed_through;
    std::expected<void, MigrationError> result;
    // With the mark at 10 and events 9, 11, 12 and 14, upper_bound skips 9, then 11 and 12 are
    // delivered and the loop stops, as 14 is not 13.
    for (auto it = by_seq.upper_bound(through); it != by_seq.end() && it->first == through + 1; ++it) {
        auto out = registry_->deliver(daemon_origin, it->second);
        if (!out) {
            result = std::unexpected(MigrationError::state_failed(out.error().display()));
            break;
        }
        through = it->first;
        if (through == std::numeric_limits<std::uint64_t>::max()) break;
    }
    // Also runs after a failed delivery, so that the events delivered before the failure are not
    // repeated when the batch is sent again. The maximum keeps the mark from moving back.
    completed_.update(daemon_origin, [&](CompletedMigration& c) {
        c.replayed_through = std::max(c.replayed_through, through);
        c.source_node = source;
    });
    return result;
}

std::expected<void, MigrationError> MigrationTargetHandler::complete(std::uint64_t daemon_origin) {
    auto done = records_.with(daemon_origin, [](TargetMigrationState& s) {
        return CompletedMigration{.orchestrator_node = s.orchestrator_node,
                                  .source_node = s.source_node,
                                  .replayed_through = s.replayed_through,
                                  .completed_at = clock::mono_ns()};
    });
    if (!done) {
        // A repeated call succeeds and leaves the existing entry, with its mark and completion
        // time, as it is.
        if (completed_.contains(daemon_origin)) return {};
        return std::unexpected(MigrationError::daemon_not_found(daemon_origin));
    }
    // The completed entry goes in before the record goes, so a repeated activation always
    // finds one of them.
    completed_.insert(daemon_origin, *done);
    records_.take(daemon_origin);
    factories_->erase(daemon_origin);
    return {};
}

void MigrationTargetHandler::abort(std::uint64_t daemon_origin) {
    // The daemon is unregistered only if a live record was removed. After completion there is no
    // such record, so the daemon stays registered and just the completed entry goes.
    if (records_.take(daemon_origin)) (void)registry_->unregister(daemon_origin);
    completed_.erase(daemon_origin);
}

std::optional<std::uint64_t> MigrationTargetHandler::orchestrator_node(std::uint64_t daemon_origin) {
    // The live record is asked first, because complete adds the completed entry before it removes
    // the record: a lookup that just misses the record still finds the entry.
    if (auto live = records_.with(daemon_origin, [](TargetMigrationState& s) { return s.orchestrator_node; })) {
        return live;
    }
    if (auto done = completed_.get(daemon_origin)) return done->orchestrator_node;
    return std::nullopt;
}

}  // namespace kiv::compute
