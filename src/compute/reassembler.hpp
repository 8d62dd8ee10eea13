#pragma once
// Collecting the chunks of one daemon's snapshot until every piece has arrived. It holds
// memory on behalf of remote peers, so it bounds age, count and bytes, and prefers the
// newest snapshot of the daemon over older ones. Not locked: ReassemblerSet serialises it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "compute/reassembly_error.hpp"
#include "util/bytes.hpp"

namespace kiv::compute {

// Caps over every daemon's reassembly together.
struct ReassemblyLimits {
    static constexpr std::size_t kDefaultMaxPending = 64;
    static constexpr std::uint64_t kDefaultMaxBufferedBytes = 256ull << 20;
    // One peer's share of the pending snapshots: a peer that opens many cannot take every slot
    // from the others (an honest sender has one per daemon it moves at a time).
    static constexpr std::size_t kDefaultMaxPendingPerPeer = 8;

    std::size_t max_pending_snapshots = kDefaultMaxPending;
    std::uint64_t max_buffered_bytes = kDefaultMaxBufferedBytes;
    std::size_t max_pending_per_peer = kDefaultMaxPendingPerPeer;
};

// What every daemon's pending snapshots hold together, against the limits.
struct ReassemblyBudget {
    ReassemblyLimits limits;
    std::size_t pending = 0;
    std::uint64_t buffered = 0;
    std::map<std::uint64_t, std::size_t> pending_by_peer;  // only peers with something pending
};

// The pieces of a complete snapshot in index order; join() makes one buffer of them.
using SnapshotPieces = std::vector<Bytes>;
Bytes join(SnapshotPieces&& pieces);

class SnapshotReassembler {
public:
    static constexpr std::uint64_t kMaxAgeNs = 300ull * 1'000'000'000;
    static constexpr std::uint64_t kMaxPendingBytes = 64ull << 20;  // per pending snapshot
    // Each stored chunk is charged to the budget with this much bookkeeping on top of its
    // bytes, so that floods of tiny chunks are bounded too.
    static constexpr std::uint64_t kChunkOverhead = 64;

    // Adds one chunk from the peer `feeder` at monotonic time `now_ns`: nothing yet, the
    // complete snapshot's pieces, or why the chunk was refused. With a budget, the caps over all
    // daemons and per peer apply and the budget follows every pending snapshot this reassembler
    // creates or drops. A pending snapshot belongs to the peer whose chunk created it.
    std::expected<std::optional<SnapshotPieces>, ReassemblyError> add(std::uint64_t daemon_origin,
                                                                      std::uint64_t seq_through,
                                                                      std::uint32_t chunk_index,
                                                                      std::uint32_t total_chunks, Bytes chunk,
                                                                      std::uint64_t now_ns, std::uint64_t feeder = 0,
                                                                      ReassemblyBudget* budget = nullptr);

    // Drops pending snapshots untouched for kMaxAgeNs or longer; returns how many.
    std::size_t expire(std::uint64_t now_ns, ReassemblyBudget* budget = nullptr);
    // Drops every pending snapshot, giving its share of the budget back.
    void release(ReassemblyBudget* budget) noexcept;

    std::size_t pending_count() const noexcept { return pending_.size(); }
    std::optional<std::uint64_t> latest(std::uint64_t daemon_origin) const;
    // Nothing pending and nothing remembered.
    bool empty() const noexcept { return pending_.empty() && latest_.empty(); }
    // Bytes held for (origin, seq_through), or nothing when no such snapshot is pending.
    std::optional<std::uint64_t> buffered_bytes(std::uint64_t daemon_origin, std::uint64_t seq_through) const;
    // The peers whose snapshots are pending here.
    std::vector<std::uint64_t> feeders() const;
    // The peers of the snapshots pending here that no chunk has touched for `idle_ns` or longer.
    std::vector<std::uint64_t> idle_feeders(std::uint64_t now_ns, std::uint64_t idle_ns) const;

private:
    struct Pending {
        std::uint64_t last_touched = 0;
        std::uint32_t total_chunks = 0;
        std::map<std::uint32_t, Bytes> chunks;
        std::uint64_t buffered_bytes = 0;
        std::uint64_t charged = 0;  // what it holds of the budget
        std::uint64_t feeder = 0;
    };
    using Key = std::pair<std::uint64_t, std::uint64_t>;  // (daemon_origin, seq_through)
    using PendingMap = std::map<Key, Pending>;

    PendingMap::iterator drop(PendingMap::iterator it, ReassemblyBudget* budget) noexcept;

    PendingMap pending_;
    std::map<std::uint64_t, std::uint64_t> latest_;
};

}  // namespace kiv::compute
