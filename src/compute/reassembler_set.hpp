#pragma once
// Every daemon's snapshot reassembly on one node, under caps over all of them: peers
// pick the daemon origins, so without a shared cap each origin could hold a full
// pending snapshot of its own.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "compute/reassembler.hpp"

namespace kiv::compute {

class ReassemblerSet {
public:
    explicit ReassemblerSet(ReassemblyLimits limits = {}) { budget_.limits = limits; }

    // Lowering a cap refuses new chunks beyond it; nothing already held is dropped.
    void set_limits(ReassemblyLimits limits);
    ReassemblyLimits limits() const;

    // Sweeps expired pending snapshots of every daemon, then adds the chunk that the peer
    // `from` handed on to the daemon's reassembler (created on first use): nothing yet, the
    // complete snapshot (joined outside the lock), or the refusal.
    std::expected<std::optional<Bytes>, ReassemblyError> add(std::uint64_t daemon_origin, std::uint64_t seq_through,
                                                             std::uint32_t chunk_index, std::uint32_t total_chunks,
                                                             Bytes chunk, std::uint64_t now_ns, std::uint64_t from);

    // Forgets the daemon's reassembler: its pending snapshots and its latest sequence.
    void remove(std::uint64_t daemon_origin);
    bool contains(std::uint64_t daemon_origin) const;
    // The peers whose snapshots of the daemon are pending here.
    std::vector<std::uint64_t> feeders(std::uint64_t daemon_origin) const;
    // (daemon, peer) of every pending snapshot that no chunk has touched for `idle_ns` or longer.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> idle(std::uint64_t now_ns, std::uint64_t idle_ns) const;

    std::size_t pending_snapshots() const;
    // Bytes charged to the cap: stored chunk bytes plus a fixed bookkeeping share per chunk.
    std::uint64_t charged_bytes() const;

private:
    void sweep(std::uint64_t now_ns);
    // Keeps `active_` and the map in step with the daemon's reassembler after a change.
    void settle(std::map<std::uint64_t, SnapshotReassembler>::iterator it);

    mutable std::mutex mu_;
    ReassemblyBudget budget_;
    std::map<std::uint64_t, SnapshotReassembler> by_daemon_;
    // Daemons with something pending; the sweep visits only these (at most the pending cap).
    std::set<std::uint64_t> active_;
};

}  // namespace kiv::compute
