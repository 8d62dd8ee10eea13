/*
 * Spreads snapshot reassembly over one SnapshotReassembler per daemon, all charged to a single
 * budget and guarded by one mutex. add() sweeps expired snapshots, passes the chunk to its
 * daemon's reassembler and then calls settle(), which keeps active_ equal to the daemons with
 * something pending. A reassembler stays after its snapshot completes or expires, because it
 * remembers the latest sequence; remove() discards that too.
 */
#include "compute/reassembler_set.hpp"

namespace kiv::compute {

void ReassemblerSet::set_limits(ReassemblyLimits limits) {
    std::lock_guard lk(mu_);
    budget_.limits = limits;
}

ReassemblyLimits ReassemblerSet::limits() const {
    std::lock_guard lk(mu_);
    return budget_.limits;
}

// Call with mu_ held after a reassembler changes. The iterator may be invalid on return, since a
// reassembler with nothing pending and nothing remembered is erased, such as one created for a
// chunk that was then refused.
void ReassemblerSet::settle(std::map<std::uint64_t, SnapshotReassembler>::iterator it) {
    if (it->second.pending_count() > 0) {
        active_.insert(it->first);
        return;
    }
    active_.erase(it->first);
    if (it->second.empty()) by_daemon_.erase(it);
}

// Needs mu_ held. Going over all active daemons frees shared budget before the new chunk is
// judged, even when its own daemon has nothing to expire.
void ReassemblerSet::sweep(std::uint64_t now_ns) {
    for (auto next = active_.begin(); next != active_.end();) {
        const std::uint64_t origin = *next++;  // settle() may erase this one, never the next
        auto it = by_daemon_.find(origin);
        if (it == by_daemon_.end()) {
            active_.erase(origin);
            continue;
        }
        it->second.expire(now_ns, &budget_);
        settle(it);
    }
}

std::expected<std::optional<Bytes>, ReassemblyError> ReassemblerSet::add(std::uint64_t daemon_origin,
                                                                         std::uint64_t seq_through,
                                                                         std::uint32_t chunk_index,
                                                                         std::uint32_t total_chunks, Bytes chunk,
                                                                         std::uint64_t now_ns, std::uint64_t from) {
    std::expected<std::optional<SnapshotPieces>, ReassemblyError> result;
    {
        std::lock_guard lk(mu_);
        sweep(now_ns);
        auto it = by_daemon_.try_emplace(daemon_origin).first;
        result = it->second.add(daemon_origin, seq_through, chunk_index, total_chunks, std::move(chunk), now_ns, from, &budget_);
        settle(it);
    }
    if (!result) return std::unexpected(result.error());
    if (!*result) return std::optional<Bytes>{};
    // The pieces belong to this call alone by now, so copying a large snapshot does not hold up
    // other threads.
    return std::optional<Bytes>{join(std::move(**result))};
}

void ReassemblerSet::remove(std::uint64_t daemon_origin) {
    std::lock_guard lk(mu_);
    auto it = by_daemon_.find(daemon_origin);
    if (it == by_daemon_.end()) return;
    // Release must come before the erase; otherwise the shared budget would keep counting
    // snapshots that no longer exist.
    it->second.release(&budget_);
    active_.erase(daemon_origin);
    by_daemon_.erase(it);
}

bool ReassemblerSet::contains(std::uint64_t daemon_origin) const {
    std::lock_guard lk(mu_);
    return by_daemon_.contains(daemon_origin);
}

std::vector<std::uint64_t> ReassemblerSet::feeders(std::uint64_t daemon_origin) const {
    std::lock_guard lk(mu_);
    auto it = by_daemon_.find(daemon_origin);
    if (it == by_daemon_.end()) return {};
    return it->second.feeders();
}

// Visiting active_ is enough, because a daemon outside it has nothing pending and so nothing idle.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ReassemblerSet::idle(std::uint64_t now_ns,
                                                                          std::uint64_t idle_ns) const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const std::uint64_t origin : active_) {
        auto it = by_daemon_.find(origin);
        if (it == by_daemon_.end()) continue;
        for (const std::uint64_t feeder : it->second.idle_feeders(now_ns, idle_ns)) out.emplace_back(origin, feeder);
    }
    return out;
}

std::size_t ReassemblerSet::pending_snapshots() const {
    std::lock_guard lk(mu_);
    return budget_.pending;
}

std::uint64_t ReassemblerSet::charged_bytes() const {
    std::lock_guard lk(mu_);
    return budget_.buffered;
}

}  // namespace kiv::compute
