/*
 * Moves a daemon from one node to another by answering messages, with a node acting as
 * orchestrator, source or target, or several of these at once. The normal path runs TakeSnapshot,
 * SnapshotReady chunks, RestoreComplete, BufferedEvents, ReplayComplete, CutoverNotify,
 * CleanupComplete, ActivateTarget and ActivateAck, where the reply to one message is the next one.
 * Each role keeps a record per daemon origin, and from RestoreComplete on the sender is checked
 * against the record when there is one. State changes happen under that record's lock, and replies
 * are encoded after it is let go. Failures, whether reported by a peer or found by expire, meet in
 * involvement, which works out this node's roles, and abandon, which undoes them.
 */
#include "compute/handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "compute/chunking.hpp"
#include "compute/wire.hpp"
#include "util/clock.hpp"

namespace kiv::compute {

namespace {

// Rethrows the exception being handled to get at its text, so it may be called only from inside a
// catch block. With no exception in flight the bare throw would end the process.
std::string current_what() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The bare unexpected converts to any expected with this error type, so the same helper serves
// both the handlers and the lambdas that run under a record's lock.
std::unexpected<MigrationError> err(MigrationError e) { return std::unexpected(std::move(e)); }

// Encodes one reply onto the list; an encoding failure fails the whole call.
std::expected<void, MigrationError> push(MigrationReplies& out, const MigrationMessage& m, std::uint64_t to) {
    auto bytes = wire::encode(m);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.push_back(MigrationReply{std::move(*bytes), to});
    return {};
}

// For a handler whose whole answer is a single message. If it can't be encoded, the caller gets
// the encoding error in place of the reply list.
HandlerResult one(const MigrationMessage& m, std::uint64_t to) {
    MigrationReplies out;
    if (auto ok = push(out, m, to); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// An unset hook is skipped and an exception from a hook is dropped, so a hook can't break off the
// migration step that calls it. The arguments reach the hook as lvalues, even those the caller
// moved in.
template <class F>
void notify(const F& hook, auto&&... args) noexcept {
    if (!hook) return;
    try {
        hook(args...);
    } catch (...) {
    }
}

// Moves the elements over one by one. `from` keeps its length but holds moved-from elements
// afterwards, so callers must not read it again.
template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// The three role handlers must not be null: the message handlers dereference them without a check,
// even on a node that plays only one role. The identity transport and the single hooks may be
// absent, and are tested before use.
MigrationSubprotocolHandler::MigrationSubprotocolHandler(std::uint64_t local_node_id,
                                                         std::shared_ptr<MigrationOrchestrator> orchestrator,
                                                         std::shared_ptr<MigrationSourceHandler> source,
                                                         std::shared_ptr<MigrationTargetHandler> target,
                                                         std::optional<IdentityTransport> identity_transport,
                                                         MigrationHooks hooks)
    : local_(local_node_id),
      orchestrator_(std::move(orchestrator)),
      source_(std::move(source)),
      target_(std::move(target)),
      identity_(std::move(identity_transport)),
      hooks_(std::move(hooks)) {}

// Picks the `on` overload by the decoded message's type. The message is passed as a mutable
// reference so that a handler can move snapshot bytes or events out of it without a copy. `from`
// is what the handlers hold against the nodes in their records. Whatever is thrown below comes
// back as a state_failed error, so callers see no exception.
HandlerResult MigrationSubprotocolHandler::handle_message(std::span<const std::uint8_t> bytes, std::uint64_t from) {
    try {
        auto m = wire::decode(bytes);
        if (!m) return err(std::move(m.error()));
        return std::visit([&](auto& k) { return on(k, from); }, *m);
    } catch (...) {
        return err(MigrationError::state_failed(current_what()));
    }
}

// The source's first step. Up to the point where the record is stored a failure is returned as a
// plain error, since there is nothing to undo. After that, a sealing or serialization failure has
// to drop the record through abort_source and is answered with MigrationFailed, so that the
// requesting node hears of it.
HandlerResult MigrationSubprotocolHandler::on(msg::TakeSnapshot& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    const auto& registry = source_->registry();
    if (!registry->contains(o)) return err(MigrationError::daemon_not_found(o));
    if (source_->records().contains(o)) return err(MigrationError::already_migrating(o));
    // The claim covers the gap between the check for a record and the storing of one, while the
    // snapshot is being taken. Without it two requests for the same origin could both get past the
    // check above.
    auto claim = source_->try_claim(o);
    if (!claim) return err(MigrationError::already_migrating(o));

    auto snap = registry->take_snapshot(o);
    if (!snap) return err(MigrationError::state_failed(std::move(snap.error())));
    SourceMigrationState record;
    // The record keeps a clone because `snap` may be replaced below by the version carrying the
    // identity envelope. That version is only what goes on the wire.
    record.snapshot = snap->clone();
    record.started_at = clock::mono_ns();
    record.last_progress = record.started_at;
    record.daemon_origin = o;
    record.target_node = m.target_node;
    // The sender becomes the orchestrator of record, and on(CutoverNotify) later refuses any other
    // node while this record exists.
    record.orchestrator_node = from;
    record.seq_through = snap->seq_through;
    if (!source_->records().put_if_absent(o, std::move(record))) return err(MigrationError::already_migrating(o));
    claim->release();

    if (identity_) {
        // Shared by the ways sealing can fail: the key look-up throwing, and the envelope itself
        // being refused. The record is already stored here, so it is aborted before the failure is
        // reported.
        auto seal_failed = [&](const std::string& why) {
            abort_source(o);
            const auto inner = MigrationError::state_failed(
                fmt::format("identity envelope seal failed for daemon {:#x}: {}", o, why));
            return one(msg::MigrationFailed{o, MigrationFailureReason::state_failed(
                                                   fmt::format("identity envelope seal failed: {}", inner.display()))},
                       from);
        };
        // With no key for the target the snapshot travels without an envelope, and restore_as on
        // the other side then takes the keypair from the registered factory. A look-up that throws
        // is different: it fails the migration.
        std::optional<identity::X25519Public> key;
        try {
            if (identity_->target_key) key = identity_->target_key(m.target_node);
        } catch (...) {
            return seal_failed(current_what());
        }
        if (key) {
            if (auto keypair = registry->daemon_keypair(o)) {
                auto sealed = snap->with_identity_envelope(*keypair, *key);
                if (!sealed) return seal_failed(sealed.error().display());
                snap = std::move(*sealed);
            }
        }
    }

    auto encoded = snap->try_to_bytes();
    if (!encoded) {
        abort_source(o);
        return one(msg::MigrationFailed{o, MigrationFailureReason::state_failed(fmt::format(
                                               "snapshot serialization failed: {}", encoded.error().display()))},
                   from);
    }
    auto chunks = chunk_snapshot(o, Bytes::from_vector(std::move(*encoded)), snap->seq_through);
    if (!chunks) return err(std::move(chunks.error()));
    const std::uint64_t dest = source_->orchestrator_node(o).value_or(from);
    MigrationReplies out;
    if (dest == local_) {
        // The orchestrator is this node: it hands each chunk on itself. Sent back to this node
        // the chunks would be replies to itself, which the mesh caps per message against loops.
        for (auto& c : *chunks) {
            if (auto fwd = on(c, local_)) append(out, std::move(*fwd));  // an error is dropped, as for a reply
        }
        return out;
    }
    out.reserve(chunks->size());
    for (auto& c : *chunks) {
        if (auto ok = push(out, std::move(c), dest); !ok) return err(std::move(ok.error()));
    }
    return out;
}

// What a chunk means depends on this node's part. With no orchestrator record the node is just the
// target and restores, answering the sender. With a record, the chunk must come from the recorded
// source, and is either forwarded to a target elsewhere or restored here when this node is the
// target too.
HandlerResult MigrationSubprotocolHandler::on(msg::SnapshotReady& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    auto roles = orchestrator_->records().with(o, [](MigrationState& s) { return std::pair(s.source_node, s.target_node); });
    if (!roles) return restore_as(o, std::move(m.snapshot_bytes), m.seq_through, m.chunk_index, m.total_chunks, from, from);
    const auto [source_node, target_node] = *roles;
    if (from != source_node) return err(unexpected_sender(from, o));
    if (target_node != local_) {
        auto fwd = orchestrator_->on_snapshot_ready(o, std::move(m.snapshot_bytes), m.seq_through, m.chunk_index,
                                                    m.total_chunks);
        if (!fwd) return err(std::move(fwd.error()));
        return one(std::move(*fwd), target_node);
    }
    // This node orchestrates and receives: the target record names this node as orchestrator,
    // so the restore's answer comes straight back here.
    (void)orchestrator_->on_snapshot_ready(o, m.snapshot_bytes, m.seq_through, m.chunk_index, m.total_chunks);
    // The bytes can be moved only now, since the orchestrator was given them just above. Failures
    // go to the source in `from`, while RestoreComplete goes to this node as orchestrator.
    return restore_as(o, std::move(m.snapshot_bytes), m.seq_through, m.chunk_index, m.total_chunks, from, local_);
}

// Reaches restore_as without passing through handle_message, so it needs its own catch. `to`
// stands for both the sender of the chunk and the orchestrator.
HandlerResult MigrationSubprotocolHandler::restore_on_target(std::uint64_t daemon_origin, Bytes snapshot_bytes,
                                                             std::uint64_t seq_through, std::uint32_t chunk_index,
                                                             std::uint32_t total_chunks, std::uint64_t to) {
    try {
        return restore_as(daemon_origin, std::move(snapshot_bytes), seq_through, chunk_index, total_chunks, to, to);
    } catch (...) {
        return err(MigrationError::state_failed(current_what()));
    }
}

// Takes one chunk and, once the snapshot is whole, builds the daemon from it. `to` is the node
// that sent the chunk and is told of failures; `orchestrator` is the node that gets
// RestoreComplete and is written into the target record. They differ only when this node
// orchestrates a migration it also receives. A chunk that can't be added gives an error, while
// later failures go through fail_as and become MigrationFailed messages.
HandlerResult MigrationSubprotocolHandler::restore_as(std::uint64_t o, Bytes snapshot_bytes,
                                                      std::uint64_t seq_through, std::uint32_t chunk_index,
                                                      std::uint32_t total_chunks, std::uint64_t to,
                                                      std::uint64_t orchestrator) {
    auto added =
        reassemblers_.add(o, seq_through, chunk_index, total_chunks, std::move(snapshot_bytes), clock::mono_ns(), to);
    if (!added) {
        return err(MigrationError::state_failed(fmt::format("snapshot reassembly failed: {}", added.error().display())));
    }
    // Chunks are still outstanding, so there is nothing to answer yet. Of three chunks, the first
    // two end here with an empty reply list and the last one carries on below.
    if (!*added) return MigrationReplies{};
    // The whole snapshot is now held in `added`. An entry left in the reassembler would make
    // involvement and expire go on treating this origin as a transfer under way.
    reassemblers_.remove(o);

    auto snap = StateSnapshot::from_bytes(**added);
    if (!snap) {
        return fail_as(o, to, orchestrator, MigrationFailureReason::state_failed("failed to parse snapshot bytes on target"));
    }
    // Only an orchestrator record knows the true source. A node that is just the target has no
    // such record and notes down whoever sent the chunks.
    const std::uint64_t source_node =
        orchestrator_->records().with(o, [](MigrationState& s) { return s.source_node; }).value_or(to);

    // A snapshot that arrives again after a restore must not build a second daemon over the first.
    // The earlier result is confirmed once more, to the orchestrator named in the record and not
    // to the current sender.
    if (auto existing = target_->records().with(o, [](TargetMigrationState& s) { return s.orchestrator_node; })) {
        return one(msg::RestoreComplete{o, seq_through}, *existing);
    }
    // No hook counts as ready; a hook that throws counts as not ready.
    if (hooks_.is_ready) {
        bool ready = false;
        try {
            ready = hooks_.is_ready(o);
        } catch (...) {
        }
        if (!ready) return fail_as(o, to, orchestrator, MigrationFailureReason::not_ready());
    }
    auto factory = target_->factories().get(o);
    if (!factory) return fail_as(o, to, orchestrator, MigrationFailureReason::factory_not_found());

    std::unique_ptr<Daemon> daemon;
    try {
        // A factory with no `make` leaves `daemon` null and is caught by the same check as a
        // `make` that returns nothing.
        if ((*factory)->make) daemon = (*factory)->make();
    } catch (...) {
        return fail_as(o, to, orchestrator,
                       MigrationFailureReason::state_failed(fmt::format("daemon factory failed: {}", current_what())));
    }
    if (!daemon) {
        return fail_as(o, to, orchestrator, MigrationFailureReason::state_failed("daemon factory failed: no daemon"));
    }

    std::optional<identity::EntityKeypair> keypair;
    std::string why;
    // When an identity transport is set and the snapshot has an envelope, the keypair must come
    // from that envelope. If opening it fails, throws or yields nothing, `why` is filled and the
    // restore fails, even when the factory has a keypair of its own.
    if (identity_ && snap->identity_envelope) {
        try {
            // A transport without an `unseal_snapshot` function gives a successful but empty
            // result, which takes the same refusing branch as a function that found no keypair.
            auto opened = identity_->unseal_snapshot
                              ? identity_->unseal_snapshot(*snap)
                              : std::expected<std::optional<identity::EntityKeypair>, identity::EnvelopeError>{};
            if (!opened) {
                why = opened.error().display();
            } else if (!*opened) {
                why = "identity envelope present on snapshot but `unseal_snapshot` returned Ok(None) \xE2\x80\x94 "
                      "refusing to fall back to the pre-provisioned keypair; a present envelope mandates "
                      "envelope-sourced identity transport";
            } else {
                keypair = std::move(**opened);
            }
        } catch (...) {
            why = current_what();
        }
    } else if ((*factory)->keypair) {
        // Copied, not moved, so the factory keeps its keypair should another attempt need it.
        keypair = *(*factory)->keypair;
    } else {
        why = "placeholder factory registered but snapshot has no identity envelope (and no local fallback keypair "
              "available)";
    }
    if (!keypair) {
        return fail_as(o, to, orchestrator,
                       MigrationFailureReason::state_failed(fmt::format("identity envelope open failed: {}", why)));
    }

    auto restored = target_->restore_snapshot(*snap, o, source_node, orchestrator, std::move(*keypair),
                                              std::move(daemon), (*factory)->settings);
    if (!restored) {
        return fail_as(o, to, orchestrator, MigrationFailureReason::state_failed(
                                                fmt::format("restore_snapshot failed: {}", restored.error().debug())));
    }
    // Called only after the restore has succeeded; the early answer for an already restored daemon
    // doesn't repeat it.
    notify(hooks_.on_restored, o);
    return one(msg::RestoreComplete{o, seq_through}, orchestrator);
}

// Passing `to` in both places means fail_as adds no second message for this node.
HandlerResult MigrationSubprotocolHandler::fail_migration_with_reason(std::uint64_t daemon_origin, std::uint64_t to,
                                                                      MigrationFailureReason reason) {
    return fail_as(daemon_origin, to, to, std::move(reason));
}

HandlerResult MigrationSubprotocolHandler::fail_migration(std::uint64_t daemon_origin, std::uint64_t to,
                                                          std::string text) {
    return fail_migration_with_reason(daemon_origin, to, MigrationFailureReason::state_failed(std::move(text)));
}

// Clears what this node holds as target, then reports the failure. It is also reached before a
// target record exists, for example when the snapshot can't be parsed. With this node as 3, the
// source as 7 and 3 orchestrating, the list holds two messages, one to 7 and one to 3; otherwise
// there is just the one to `to`.
HandlerResult MigrationSubprotocolHandler::fail_as(std::uint64_t o, std::uint64_t to, std::uint64_t orchestrator,
                                                   MigrationFailureReason reason) {
    reassemblers_.remove(o);
    target_->abort(o);
    const MigrationMessage failed = msg::MigrationFailed{o, std::move(reason)};
    MigrationReplies out;
    if (auto ok = push(out, failed, to); !ok) return err(std::move(ok.error()));
    // The orchestrator on this node learns of it too, not only the source.
    if (orchestrator == local_ && to != local_) {
        if (auto ok = push(out, failed, local_); !ok) return err(std::move(ok.error()));
    }
    return out;
}

// The target is ready, so the orchestrator hands it the events buffered meanwhile. The reply goes
// out even when there are none, because the target's answer to it is what moves the migration on
// to the cutover.
HandlerResult MigrationSubprotocolHandler::on(msg::RestoreComplete& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    auto taken = orchestrator_->records().with(o, [&](MigrationState& s) -> std::expected<std::vector<CausalEvent>, MigrationError> {
        if (from != s.target_node) return err(unexpected_sender(from, o));
        // The phase only moves forward. A repeated RestoreComplete that arrives during Cutover is
        // still answered, but doesn't pull the record back to Replay.
        if (s.phase == MigrationPhase::Transfer || s.phase == MigrationPhase::Restore) s.phase = MigrationPhase::Replay;
        s.last_progress = clock::mono_ns();
        s.buffer_taken = true;
        // The buffer is left empty, so a second RestoreComplete hands over just what has been
        // buffered since. If events 5 and 6 went out the first time, they aren't sent again.
        auto events = std::exchange(s.buffered_events, {});
        // A copy stays with the orchestrator: should the migration fail before it is Complete,
        // abandon delivers these events again.
        s.handed_to_target.insert(s.handed_to_target.end(), events.begin(), events.end());
        return events;
    });
    // Two layers of failure, as in the handlers below: the outer result is empty when no record
    // exists, and the inner one carries an error raised under the lock, such as a wrong sender.
    if (!taken) return err(MigrationError::daemon_not_found(o));
    if (!*taken) return err(std::move(taken->error()));
    return one(msg::BufferedEvents{o, std::move(**taken)}, from);
}

// Replays events on the restored daemon. They come from the orchestrator's buffer first, and later
// from the source as leftovers of its own. The answer goes to the recorded orchestrator in both
// cases.
HandlerResult MigrationSubprotocolHandler::on(msg::BufferedEvents& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    const auto& registry = *target_->registry();
    auto drained = target_->records().with(
        o, [&](TargetMigrationState& s) -> std::expected<std::pair<std::uint64_t, std::uint64_t>, MigrationError> {
            // Anyone else could fill `pending` far ahead of the replay, or feed the daemon.
            if (!MigrationTargetHandler::admit_events_from(from, s.orchestrator_node, s.source_node, local_,
                                                           s.phase != MigrationPhase::Restore)) {
                return err(unexpected_sender(from, o));
            }
            s.phase = MigrationPhase::Replay;
            s.last_progress = clock::mono_ns();
            // Events from the source itself are its leftovers: it has let the daemon go.
            if (from != s.orchestrator_node) s.source_let_go = true;
            for (auto& e : m.events) {
                // Read out before the event is moved, since the link is part of it. Keyed by
                // sequence, an event that arrives twice is held once: a second number 12 replaces
                // the first.
                const std::uint64_t seq = e.link.sequence;
                s.pending.insert_or_assign(seq, std::move(e));
            }
            // Draining under the record's lock keeps another message from changing `pending`
            // during the replay. `replayed_through` is read after it, so the answer takes in the
            // events just delivered.
            if (auto ok = MigrationTargetHandler::drain_pending(registry, s); !ok) return err(std::move(ok.error()));
            return std::pair(s.orchestrator_node, s.replayed_through);
        });
    // Without a record the lambda never ran, so `m.events` is still whole and can be moved here.
    if (!drained) {
        // Leftovers from the source can be overtaken by the activation that completes the
        // migration here; they still belong to the daemon.
        auto late = target_->deliver_after_completion(o, from, local_, std::move(m.events));
        if (!late) return err(MigrationError::daemon_not_found(o));
        if (!*late) return err(std::move(late->error()));
        // No ReplayComplete is sent for late events: the target's part is finished, and there is
        // no replay for the orchestrator to wait on.
        return MigrationReplies{};
    }
    if (!*drained) return err(std::move(drained->error()));
    const auto [orchestrator, replayed] = **drained;
    return one(msg::ReplayComplete{o, replayed}, orchestrator);
}

HandlerResult MigrationSubprotocolHandler::on(msg::ReplayComplete& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    const auto& registry = *orchestrator_->registry();
    auto next = orchestrator_->records().with(
        o, [&](MigrationState& s) -> std::expected<std::pair<std::uint64_t, std::uint64_t>, MigrationError> {
            if (from != s.target_node) return err(unexpected_sender(from, o));
            // A second ReplayComplete (after the source's leftovers) must not start another cutover.
            if (s.phase != MigrationPhase::Replay) return err(MigrationError::wrong_phase(MigrationPhase::Replay, s.phase));
            // The handoff link is the head of the host registered on this node, if there is one.
            // Otherwise it is made from the target's report: a `replayed_through` of 42 gives a
            // link that carries 42, and the record then stores 42 as well.
            s.handoff_link = registry.head_link(o).value_or(CausalLink{o, 0, m.replayed_through, 0});
            s.replayed_through = s.handoff_link.sequence;
            s.phase = MigrationPhase::Cutover;
            s.last_progress = clock::mono_ns();
            return std::pair(s.target_node, s.source_node);
        });
    if (!next) return err(MigrationError::daemon_not_found(o));
    if (!*next) return err(std::move(next->error()));
    const auto [target_node, source_node] = **next;
    return one(msg::CutoverNotify{o, target_node}, source_node);
}

// Ends the source's part: the daemon is unregistered, its leftover events go to the target, and
// CleanupComplete tells the orchestrator that activation may follow.
HandlerResult MigrationSubprotocolHandler::on(msg::CutoverNotify& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    using Taken = std::tuple<std::vector<CausalEvent>, std::uint64_t, std::uint64_t>;
    // Only the orchestrator that asked for the snapshot may end the source's part; leftovers go
    // to the target it named, whatever the message says. The daemon leaves the registry under
    // the record's lock, with the leftovers: a host whose buffer_event is refused from then on
    // finds it gone from here too, and hands its event to the target instead.
    auto taken = source_->records().with(o, [&](SourceMigrationState& s) -> std::expected<Taken, MigrationError> {
        if (from != s.orchestrator_node) return err(unexpected_sender(from, o));
        // Set before the daemon is unregistered. From this phase on buffer_event takes nothing
        // more, so the events exchanged out below are the last ones.
        s.phase = MigrationPhase::Cutover;
        (void)source_->registry()->unregister(o);
        return Taken{std::exchange(s.buffered_events, {}), s.target_node, s.orchestrator_node};
    });
    // A missing record is not an error here. The source may already have finished, and a repeated
    // CutoverNotify still gets its CleanupComplete.
    if (taken && !*taken) return err(std::move(taken->error()));

    MigrationReplies out;
    if (taken) {
        auto& [events, target_node, orchestrator] = **taken;
        (void)orchestrator;
        // Leftovers are put on the list ahead of CleanupComplete, as the daemon's target should
        // get them before its activation.
        if (!events.empty()) {
            if (auto ok = push(out, msg::BufferedEvents{o, std::move(events)}, target_node); !ok) return err(ok.error());
        }
    }
    // When the orchestrator is this same node, its record is moved to Complete at once, without
    // waiting for the CleanupComplete message. The daemon has already left this node, and abandon
    // uses Complete to tell that the events handed over now belong to the target.
    if (from == local_) {
        orchestrator_->records().with(o, [](MigrationState& s) {
            if (s.phase == MigrationPhase::Cutover) s.phase = MigrationPhase::Complete;
            s.last_progress = clock::mono_ns();
        });
    }
    const std::uint64_t dest = taken ? std::get<2>(**taken) : from;
    if (taken) {
        // The hook runs with no record lock held, and while the source record still exists.
        notify(hooks_.on_cutover, o);
        // buffer_event refuses once the phase is Cutover: nothing can have been added meanwhile.
        (void)source_->abort(o);
    }
    if (auto ok = push(out, msg::CleanupComplete{o}, dest); !ok) return err(ok.error());
    return out;
}

// The source has let go, so the orchestrator tells the target to go live. The phase may already be
// Complete, when source and orchestrator share a node.
HandlerResult MigrationSubprotocolHandler::on(msg::CleanupComplete& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    auto target_node = orchestrator_->records().with(o, [&](MigrationState& s) -> std::expected<std::uint64_t, MigrationError> {
        if (from != s.source_node) return err(unexpected_sender(from, o));
        if (s.phase == MigrationPhase::Cutover) s.phase = MigrationPhase::Complete;
        s.last_progress = clock::mono_ns();
        return s.target_node;
    });
    if (!target_node) return err(MigrationError::daemon_not_found(o));
    if (!*target_node) return err(std::move(target_node->error()));
    return one(msg::ActivateTarget{o}, **target_node);
}

// Makes the target's daemon the live one and confirms it with the last replayed sequence. The
// request may come again if the ack was lost, so it is answered both while the record exists and
// after it has been completed.
HandlerResult MigrationSubprotocolHandler::on(msg::ActivateTarget& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    const auto& registry = *target_->registry();
    auto live = target_->records().with(
        o, [&](TargetMigrationState& s) -> std::expected<std::pair<std::uint64_t, std::uint64_t>, MigrationError> {
            if (from != s.orchestrator_node) return err(unexpected_sender(from, o));
            s.phase = MigrationPhase::Cutover;
            // A last replay of what is still pending, while the record is locked. If it fails, the
            // error is returned and the record stays, so the target isn't completed.
            if (auto ok = MigrationTargetHandler::drain_pending(registry, s); !ok) return err(std::move(ok.error()));
            return std::pair(s.orchestrator_node, s.replayed_through);
        });
    if (live) {
        if (!*live) return err(std::move(live->error()));
        const auto [orchestrator, replayed] = **live;
        auto out = one(msg::ActivateAck{o, replayed}, orchestrator);
        // The record is completed only once the ack has been encoded; otherwise it remains for
        // another ActivateTarget.
        if (out) (void)target_->complete(o);
        return out;
    }
    // The record is gone, but the details kept at completion still name the orchestrator and the
    // last sequence, so a repeated request gets the same kind of ack and the same sender check.
    auto done = target_->completed(o);
    if (!done) return err(MigrationError::daemon_not_found(o));
    if (from != done->orchestrator_node) return err(unexpected_sender(from, o));
    return one(msg::ActivateAck{o, done->replayed_through}, done->orchestrator_node);
}

HandlerResult MigrationSubprotocolHandler::on(msg::ActivateAck& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    auto checked = orchestrator_->records().with(o, [&](MigrationState& s) -> std::expected<void, MigrationError> {
        if (from != s.target_node) return err(unexpected_sender(from, o));
        return {};
    });
    if (!checked) return err(MigrationError::daemon_not_found(o));
    if (!*checked) return err(std::move(checked->error()));
    // Dropping the record ends the migration for the orchestrator. A second ActivateAck finds none
    // and gets daemon_not_found.
    orchestrator_->records().take(o);
    return MigrationReplies{};
}

// Hands events that could not be given to a daemon here to the on_returned hook. The hook isn't
// called for an empty list.
void MigrationSubprotocolHandler::return_events(std::uint64_t o, std::vector<CausalEvent> events) {
    if (!events.empty()) notify(hooks_.on_returned, o, std::move(events));
}

// Drops the source's record and passes the events that come back from it on to the hook, so a
// failed start doesn't silently lose what was buffered meanwhile.
void MigrationSubprotocolHandler::abort_source(std::uint64_t o) { return_events(o, source_->abort(o)); }

// Ends this node's part after a failure. A sender that isn't in a migration known here is refused,
// while a failure for an unknown origin gets an empty answer, so a report that arrives twice does
// no harm.
HandlerResult MigrationSubprotocolHandler::on(msg::MigrationFailed& m, std::uint64_t from) {
    const std::uint64_t o = m.daemon_origin;
    const auto roles = involvement(o, from);
    if (!roles.acting()) {
        // Only a node that takes part in the migration may end it.
        if (roles.known) return err(unexpected_sender(from, o));
        return MigrationReplies{};
    }
    notify(hooks_.on_failure, o, m.reason);
    // A failure of this node's own tells every other node of the migration; the orchestrator
    // passes on what one side reports to the other, so that no record is left behind there.
    return abandon(o, roles, m.reason, from == local_ || roles.orchestrator, from);
}

// Collects the roles this node holds for an origin that `from` is entitled to end, along with the
// peers of those roles. This node itself is entitled to all of them.
MigrationSubprotocolHandler::Involvement MigrationSubprotocolHandler::involvement(std::uint64_t o, std::uint64_t from) {
    Involvement r;
    const bool local = from == local_;
    auto admit = [&](bool& role, std::initializer_list<std::uint64_t> nodes) {
        // Set even when the sender is then turned away, which lets the caller tell a stranger from
        // an unknown origin. If the source record names nodes 2 and 5 and node 9 reports a
        // failure, `known` is true, but the role stays false and no peers are added.
        r.known = true;
        if (!local && std::find(nodes.begin(), nodes.end(), from) == nodes.end()) return;
        role = true;
        r.peers.insert(nodes.begin(), nodes.end());
    };
    orchestrator_->records().with(o, [&](MigrationState& s) { admit(r.orchestrator, {s.source_node, s.target_node}); });
    source_->records().with(o, [&](SourceMigrationState& s) { admit(r.source, {s.orchestrator_node, s.target_node}); });
    target_->records().with(o, [&](TargetMigrationState& s) { admit(r.target, {s.orchestrator_node, s.source_node}); });
    // A completed target has no live record any more, so the nodes remembered at completion are
    // used for the check.
    if (!r.target) {
        if (auto done = target_->completed(o)) admit(r.target, {done->orchestrator_node, done->source_node});
    }
    // A target still gathering chunks may have no record yet; the nodes that sent them stand in
    // for its peers. An admitted orchestrator may end the reassembly too.
    if (reassemblers_.contains(o)) {
        const auto feeders = reassemblers_.feeders(o);
        r.known = true;
        if (local || r.orchestrator || std::find(feeders.begin(), feeders.end(), from) != feeders.end()) {
            r.reassembly = true;
            r.peers.insert(feeders.begin(), feeders.end());
        }
    }
    // The orchestrator's own source goes with it.
    if (r.orchestrator && source_->records().contains(o)) r.source = true;
    return r;
}

// Undoes the given roles: first the target and any reassembly, then the orchestrator and source
// with their events, and last the messages to the peers. The roles were read earlier without a
// lasting lock, so a record may have gone by now. `except` is the node that reported the failure
// and needs no telling.
HandlerResult MigrationSubprotocolHandler::abandon(std::uint64_t o, const Involvement& roles,
                                                   const MigrationFailureReason& reason, bool tell_peers,
                                                   std::uint64_t except) {
    if (roles.target) {
        // Once its source has let the daemon go, the target is the only place left for it.
        const auto& registry = *target_->registry();
        // If the source has let go, pending events are replayed as far as possible and the daemon
        // is kept. With no live record the answer is false.
        const bool keep = target_->records()
                              .with(o,
                                    [&](TargetMigrationState& s) {
                                        if (s.source_let_go) (void)MigrationTargetHandler::drain_pending(registry, s);
                                        return s.source_let_go;
                                    })
                              .value_or(false);
        if (keep) {
            (void)target_->complete(o);
        } else {
            target_->abort(o);
        }
    }
    if (roles.target || roles.reassembly) reassemblers_.remove(o);

    std::vector<CausalEvent> homeless;
    bool orchestrated = false;
    if (roles.orchestrator) {
        // Under the orchestrator's lock, then the source's, so that an event the host hands the
        // daemon after a refused buffer_event comes after these: the orchestrator's first (they
        // were to be replayed first), then the source's.
        orchestrated = orchestrator_->records()
                           .take_with(o,
                                      [&](MigrationState& s) {
                                          // Once the source has cut over, what the target was
                                          // handed is the daemon's there.
                                          std::vector<CausalEvent> held;
                                          if (s.phase != MigrationPhase::Complete) held = std::move(s.handed_to_target);
                                          append(held, std::move(s.buffered_events));
                                          // With a source record here, the held events go through
                                          // its abort so they stay ahead of the source's own.
                                          // Without one they are offered straight to this node's
                                          // registry, and those that find no daemon come back.
                                          homeless = roles.source ? source_->abort(o, std::move(held))
                                                                  : source_->registry()->deliver_all(o, std::move(held));
                                      })
                           .has_value();
    }
    // Covers a node that is just the source, and also an orchestrator record that disappeared
    // after involvement saw it; the source must be aborted in that case too.
    if (!orchestrated && roles.source) homeless = source_->abort(o);
    return_events(o, std::move(homeless));

    MigrationReplies out;
    if (!tell_peers) return out;
    const MigrationMessage failed = msg::MigrationFailed{o, reason};
    for (const std::uint64_t peer : roles.peers) {
        // With peers 2, 5 and 7, this node being 2 and the report coming from 5, only 7 is told.
        if (peer == local_ || peer == except) continue;
        if (auto ok = push(out, failed, peer); !ok) return err(std::move(ok.error()));
    }
    return out;
}

// Fails the migrations that have stopped moving and returns the messages for their peers. `now_ns`
// must come from the same clock as `last_progress`, which is clock::mono_ns().
HandlerResult MigrationSubprotocolHandler::expire(std::uint64_t now_ns,
                                                  const std::function<bool(std::uint64_t)>& moving) {
    try {
        // Relaxed order is enough, as the deadline is a single value that guards no other data. It
        // is read once so that the whole pass uses the same limit.
        const auto deadline = static_cast<std::uint64_t>(deadline_ns_.load(std::memory_order_relaxed));
        // A record's progress and peers, read under its lock. `moving` is asked only after that
        // lock is let go: it takes the mesh's locks, and no lock of this handler may be held
        // around them.
        struct Progress {
            std::uint64_t last = 0;
            std::uint64_t peers[2] = {0, 0};
        };
        // A record stalls with no message for it within the deadline while none of its peers is
        // taking in what this node sends it. A peer taking it in is progress too, so it restarts
        // the record's clock: a transfer longer than the deadline (a large snapshot under load)
        // leaves the roles a whole deadline for what follows it, not a failure the moment it ends.
        std::set<std::uint64_t> stalled;
        auto check = [&](std::uint64_t o, auto& records, auto progress_of) {
            // The record may have ended since the origins were listed; the look-up then gives
            // nothing and the origin is passed over.
            const std::optional<Progress> p = records.with(o, progress_of);
            // A message may have updated the record after the caller read the clock. With now at
            // 100 and last at 105 the unsigned difference would wrap to a huge number and look
            // like a stall.
            if (!p || now_ns < p->last) return;
            for (const std::uint64_t peer : p->peers) {
                if (peer != local_ && moving && moving(peer)) {
                    // The lock was released in between, so the record may hold a newer time by
                    // now, and the maximum keeps it from being set back.
                    records.with(o, [&](auto& s) { s.last_progress = std::max(s.last_progress, now_ns); });
                    return;
                }
            }
            // Reaching the deadline exactly counts: with a limit of 30 s, a record last touched at
            // 10 s is stalled at 40 s.
            if (now_ns - p->last >= deadline) stalled.insert(o);
        };
        for (const std::uint64_t o : orchestrator_->records().origins()) {
            check(o, orchestrator_->records(), [](const MigrationState& s) {
                return Progress{s.last_progress, {s.source_node, s.target_node}};
            });
        }
        for (const std::uint64_t o : source_->records().origins()) {
            check(o, source_->records(), [](const SourceMigrationState& s) {
                return Progress{s.last_progress, {s.orchestrator_node, s.target_node}};
            });
        }
        for (const std::uint64_t o : target_->records().origins()) {
            check(o, target_->records(), [](const TargetMigrationState& s) {
                return Progress{s.last_progress, {s.orchestrator_node, s.source_node}};
            });
        }
        // A half-received snapshot has no target record to be checked above, so idle reassemblies
        // are added here. The set keeps an origin that stalled in several roles from being failed
        // more than once.
        for (const auto& [o, feeder] : reassemblers_.idle(now_ns, deadline)) stalled.insert(o);

        MigrationReplies out;
        for (const std::uint64_t o : stalled) {
            // Asking as this node admits every role it holds, so one stalled role ends them all
            // for that origin. If they have ended since the check, nothing is acting and the
            // origin is skipped.
            const auto roles = involvement(o, local_);
            if (!roles.acting()) continue;
            // The deadline is in nanoseconds and shown in milliseconds: 30,000,000,000 becomes
            // 30000 ms.
            const auto reason = MigrationFailureReason::state_failed(
                fmt::format("migration of daemon {:#x} made no progress for {} ms", o, deadline / 1'000'000));
            notify(hooks_.on_failure, o, reason);
            auto told = abandon(o, roles, reason, true, local_);
            if (!told) return told;
            append(out, std::move(*told));
        }
        return out;
    } catch (...) {
        return err(MigrationError::state_failed(current_what()));
    }
}

}  // namespace kiv::compute
