#pragma once
// The source role: the node that gives a daemon up. It snapshots the daemon, keeps the
// events that reach it afterwards for the target, and lets go at cutover.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "compute/daemon_registry.hpp"
#include "compute/migration_error.hpp"
#include "compute/record_map.hpp"

namespace kiv::compute {

struct SourceMigrationState {
    std::vector<CausalEvent> buffered_events;  // filled by the host program after the snapshot
    StateSnapshot snapshot;
    std::uint64_t started_at = 0;     // monotonic ns
    std::uint64_t last_progress = 0;  // monotonic ns of the record's creation or its last message
    std::uint64_t daemon_origin = 0;
    std::uint64_t target_node = 0;
    std::uint64_t orchestrator_node = 0;  // the sender of TakeSnapshot
    std::uint64_t seq_through = 0;
    MigrationPhase phase = MigrationPhase::Snapshot;
};

class MigrationSourceHandler;

// Held while a snapshot is taken: keeps a second attempt for the daemon out. Letting it go
// (or dropping it) frees the claim on every path.
class ClaimGuard {
public:
    ClaimGuard(ClaimGuard&& o) noexcept : owner_(o.owner_), origin_(o.origin_) { o.owner_ = nullptr; }
    ClaimGuard& operator=(ClaimGuard&&) = delete;
    ~ClaimGuard() { release(); }
    void release() noexcept;

private:
    friend class MigrationSourceHandler;
    ClaimGuard(MigrationSourceHandler* owner, std::uint64_t origin) : owner_(owner), origin_(origin) {}
    MigrationSourceHandler* owner_;
    std::uint64_t origin_;
};

class MigrationSourceHandler {
public:
    explicit MigrationSourceHandler(std::shared_ptr<DaemonRegistry> registry) : registry_(std::move(registry)) {}

    const std::shared_ptr<DaemonRegistry>& registry() const noexcept { return registry_; }
    RecordMap<SourceMigrationState>& records() noexcept { return records_; }

    // Nothing when a snapshot of the daemon is already being taken.
    std::optional<ClaimGuard> try_claim(std::uint64_t daemon_origin);
    bool is_claimed(std::uint64_t daemon_origin) const;

    // Removes the record if any and gives the daemon here `earlier` (events that precede the
    // record's own, such as a co-located orchestrator's) and then the events the record held,
    // in that order, before the lock that buffer_event waits on is let go: an event the host
    // delivers after a refused buffer_event comes after them. Returns the events that found no
    // daemon registered here.
    std::vector<CausalEvent> abort(std::uint64_t daemon_origin, std::vector<CausalEvent> earlier = {});
    std::optional<std::uint64_t> orchestrator_node(std::uint64_t daemon_origin);

    // For the host program: an event that reached the daemon after its snapshot; false when
    // the daemon is not migrating from here or has been cut over (the host then delivers it to
    // the daemon where it is registered). An event accepted here reaches the target at cutover,
    // or, when the migration fails, the daemon here, before any event the host delivers to it
    // afterwards.
    bool buffer_event(std::uint64_t daemon_origin, CausalEvent event);

private:
    friend class ClaimGuard;
    void unclaim(std::uint64_t daemon_origin) noexcept;

    std::shared_ptr<DaemonRegistry> registry_;
    RecordMap<SourceMigrationState> records_;
    mutable std::mutex claims_mu_;
    std::set<std::uint64_t> claims_;
};

}  // namespace kiv::compute
