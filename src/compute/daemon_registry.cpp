/*
 * Maps origins to daemon hosts and runs deliveries, snapshots and restores on them. Work on a
 * registered host goes through lock_registered, which returns the host with its mutex held, so one
 * daemon's calls are serialised while different daemons can run side by side. Delivery advances
 * the host's horizon and causal chain, a snapshot copies them out, and a restore builds a new host
 * from them and registers it last.
 */
#include "compute/daemon_registry.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "util/clock.hpp"

namespace kiv::compute {

namespace {

constexpr const char* kUnknownException = "unknown exception";

// Rethrows the stored exception to recover its type, so a single catch-all at the call site can
// still report the message of a std::exception.
std::string what_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return kUnknownException;
    }
}

}  // namespace

bool DaemonRegistry::register_if_absent(std::uint64_t daemon_origin, std::shared_ptr<DaemonHost> host) {
    return hosts_.try_insert(daemon_origin, std::move(host));
}

std::expected<void, DaemonError> DaemonRegistry::unregister(std::uint64_t daemon_origin) {
    if (!hosts_.erase(daemon_origin)) return std::unexpected(DaemonError::not_found(daemon_origin));
    return {};
}

std::shared_ptr<DaemonHost> DaemonRegistry::get(std::uint64_t daemon_origin) const {
    return hosts_.get(daemon_origin).value_or(nullptr);
}

std::expected<DaemonRegistry::Locked, DaemonError> DaemonRegistry::lock_registered(std::uint64_t daemon_origin) const {
    auto host = get(daemon_origin);
    if (!host) return std::unexpected(DaemonError::not_found(daemon_origin));
    // May wait for a long process call to finish, and the registration can change meanwhile.
    std::unique_lock lk(host->mu);
    // Looks the origin up again under the lock. A host that was removed or replaced during the
    // wait no longer matches, and changing it would be lost work. The pointers are compared
    // because a new host may sit under the same origin.
    if (get(daemon_origin) != host) return std::unexpected(DaemonError::concurrently_removed(daemon_origin));
    // The shared pointer travels with the lock, so the mutex outlives an unregister that happens
    // while the caller still holds it.
    return Locked{std::move(host), std::move(lk)};
}

std::optional<identity::EntityKeypair> DaemonRegistry::daemon_keypair(std::uint64_t daemon_origin) const {
    auto locked = lock_registered(daemon_origin);
    if (!locked) return std::nullopt;
    return locked->host->keypair;
}

std::optional<CausalLink> DaemonRegistry::head_link(std::uint64_t daemon_origin) const {
    auto locked = lock_registered(daemon_origin);
    if (!locked) return std::nullopt;
    return locked->host->head;
}

std::vector<CausalEvent> DaemonRegistry::deliver_all(std::uint64_t daemon_origin, std::vector<CausalEvent> events) const {
    std::vector<CausalEvent> homeless;
    for (auto& e : events) {
        auto out = deliver(daemon_origin, e);
        // Hands back, in order, the events for which no registered host could be locked. An event
        // whose processing failed is not returned, because it did reach the daemon.
        if (!out && (out.error().kind == DaemonErrorKind::NotFound ||
                     out.error().kind == DaemonErrorKind::ConcurrentlyRemoved)) {
            homeless.push_back(std::move(e));
        }
    }
    return homeless;
}

std::expected<std::vector<CausalEvent>, DaemonError> DaemonRegistry::deliver(std::uint64_t daemon_origin,
                                                                             const CausalEvent& event) const {
    auto locked = lock_registered(daemon_origin);
    if (!locked) return std::unexpected(locked.error());
    DaemonHost& h = *locked->host;

    // A first event from an origin creates its entry at 0, so the origin counts in the filter even
    // if its sequence is 0. After 5, an event numbered 7 raises the entry and the version; a later
    // 6 changes neither but is still processed. This happens before process runs, so it stands
    // even when processing fails.
    auto& seen = h.horizon[event.link.origin_hash];
    if (event.link.sequence > seen) {
        seen = event.link.sequence;
        if (h.horizon_version != std::numeric_limits<std::uint64_t>::max()) ++h.horizon_version;
    }

    std::expected<std::vector<Bytes>, DaemonError> outputs;
    try {
        outputs = h.daemon->process(event);
    } catch (...) {
        outputs = std::unexpected(DaemonError::process_failed(what_of(std::current_exception())));
    }
    if (!outputs) {
        ++h.counters.process_errors;
        return std::unexpected(std::move(outputs.error()));
    }
    ++h.counters.events_processed;
    // Computed once, after the horizon update, so all outputs of this event carry the same filter
    // and it includes the event's origin.
    const std::uint64_t filter = horizon_filter(h.horizon);

    std::vector<CausalEvent> chained;
    chained.reserve(outputs->size());
    for (auto& payload : *outputs) {
        // Adding one to the maximum would wrap the sequence to 0.
        if (h.head.sequence == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(DaemonError::process_failed("causal sequence overflow"));
        }
        // Must be taken before head and last_payload are overwritten. From head sequence 4, two
        // outputs get 5 and 6, and the parent of 6 hashes link 5 with the first output's payload.
        const std::uint64_t parent = parent_hash(h.head, h.last_payload);
        h.head = CausalLink{h.head.origin_hash, filter, h.head.sequence + 1, parent};
        // Copied here, before the payload is moved into the outgoing event.
        h.last_payload = payload;
        ++h.counters.events_emitted;
        chained.push_back(CausalEvent{std::move(payload), h.head, clock::unix_ns()});
    }
    return chained;
}

std::expected<StateSnapshot, std::string> DaemonRegistry::take_snapshot(std::uint64_t daemon_origin) const {
    auto locked = lock_registered(daemon_origin);
    if (!locked) return std::unexpected(locked.error().display());
    // The lock is held to the end, so state, head and horizon describe the same moment between two
    // deliveries.
    const DaemonHost& h = *locked->host;
    std::optional<Bytes> state;
    try {
        state = h.daemon->snapshot();
    } catch (...) {
        return std::unexpected(DaemonError::snapshot_failed(what_of(std::current_exception())).display());
    }
    if (!state) return std::unexpected("daemon is stateless or snapshot failed");

    StateSnapshot s;
    s.entity_id = h.keypair.entity_id();
    s.seq_through = h.head.sequence;
    s.head_link = h.head;
    s.created_at = clock::unix_ns();
    s.state = std::move(*state);
    s.horizon = h.horizon;
    s.horizon_version = h.horizon_version;
    auto bindings = h.ledger->entries();
    // With no bindings the field is left as it was, and decode reads empty bytes as an empty
    // ledger.
    if (!bindings.empty()) s.bindings_bytes = DaemonBindings{std::move(bindings)}.to_bytes();
    return s;
}

std::expected<void, DaemonError> DaemonRegistry::restore_host(std::uint64_t daemon_origin,
                                                              const StateSnapshot& snapshot,
                                                              identity::EntityKeypair keypair,
                                                              std::unique_ptr<Daemon> daemon, HostSettings settings) {
    // The daemon loads its state before a host exists, so a failure here leaves the registry
    // untouched.
    try {
        if (auto ok = daemon->restore(snapshot.state); !ok) return std::unexpected(std::move(ok.error()));
    } catch (...) {
        return std::unexpected(DaemonError::restore_failed(what_of(std::current_exception())));
    }
    auto host = std::make_shared<DaemonHost>(std::move(keypair), std::move(daemon), settings);
    host->last_payload = snapshot.last_payload ? *snapshot.last_payload : snapshot.state;
    auto bindings = DaemonBindings::decode(snapshot.bindings_bytes);
    if (!bindings) {
        return std::unexpected(DaemonError::restore_failed(
            "snapshot bindings_bytes failed to decode \xE2\x80\x94 tampered or corrupt snapshot"));
    }
    for (auto& b : bindings->entries) host->ledger->put(std::move(b));
    host->head = snapshot.head_link;
    host->horizon = snapshot.horizon;
    host->horizon_version = snapshot.horizon_version;
    // Registered last, once the host is complete. Until then no other thread can reach it, which
    // is why its fields are set without taking mu. If the origin is already taken, the registered
    // host stays and this one is discarded.
    if (!register_if_absent(daemon_origin, std::move(host))) {
        return std::unexpected(DaemonError::process_failed(fmt::format("daemon {:#x} already registered", daemon_origin)));
    }
    return {};
}

}  // namespace kiv::compute
