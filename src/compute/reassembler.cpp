/*
 * Collects the numbered chunks of a daemon's snapshot until all have arrived and hands them back
 * in index order, ready for join(). add() works in a fixed order: expire old entries, check the
 * chunk's own fields, refuse stale sequences, judge the shared caps, drop superseded snapshots,
 * then store. latest_ remembers the highest sequence taken up per daemon and outlives the pending
 * entries. Entries leave pending_ only through drop(), which gives their share of the budget back,
 * so one reassembler must see the same budget on every call.
 */
#include "compute/reassembler.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "compute/message.hpp"

namespace kiv::compute {

namespace {

// With the overhead of 64, an empty chunk still costs 64 and a 100-byte chunk costs 164.
std::uint64_t charge(std::uint64_t len) noexcept { return len + SnapshotReassembler::kChunkOverhead; }

// Comparing b with max - a keeps the test itself from wrapping; a wrapped sum would look small and
// pass the cap in add().
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// A single piece is moved out without copying its bytes. Several are copied into one buffer sized
// up front, and no pieces at all give an empty buffer.
Bytes join(SnapshotPieces&& pieces) {
    if (pieces.size() == 1) return std::move(pieces.front());
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (const auto& p : pieces) out.insert(out.end(), p.data(), p.data() + p.size());
    pieces.clear();
    return Bytes::from_vector(std::move(out));
}

// Takes back exactly what add() booked: one pending slot, the entry's charge and one count for the
// peer that created it. Returns the next iterator so that loops can erase as they go.
SnapshotReassembler::PendingMap::iterator SnapshotReassembler::drop(PendingMap::iterator it,
                                                                    ReassemblyBudget* budget) noexcept {
    if (budget) {
        budget->pending -= 1;
        budget->buffered -= it->second.charged;
        auto peer = budget->pending_by_peer.find(it->second.feeder);
        // A peer's count is erased at zero, so the map does not grow with peers that have nothing
        // pending.
        if (peer != budget->pending_by_peer.end() && --peer->second == 0) budget->pending_by_peer.erase(peer);
    }
    return pending_.erase(it);
}

std::vector<std::uint64_t> SnapshotReassembler::feeders() const {
    std::vector<std::uint64_t> out;
    for (const auto& [k, p] : pending_) out.push_back(p.feeder);
    return out;
}

std::vector<std::uint64_t> SnapshotReassembler::idle_feeders(std::uint64_t now_ns, std::uint64_t idle_ns) const {
    std::vector<std::uint64_t> out;
    for (const auto& [k, p] : pending_) {
        // The first test guards the unsigned subtraction: a last touch later than now_ns would
        // otherwise wrap to a huge idle time.
        if (now_ns >= p.last_touched && now_ns - p.last_touched >= idle_ns) out.push_back(p.feeder);
    }
    return out;
}

std::size_t SnapshotReassembler::expire(std::uint64_t now_ns, ReassemblyBudget* budget) {
    std::size_t n = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A last touch in the future (a clock that stepped) does not count as old.
        if (now_ns >= it->second.last_touched && now_ns - it->second.last_touched >= kMaxAgeNs) {
            it = drop(it, budget);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

// Leaves latest_ alone, so older sequences are still refused afterwards and empty() can stay
// false.
void SnapshotReassembler::release(ReassemblyBudget* budget) noexcept {
    for (auto it = pending_.begin(); it != pending_.end();) it = drop(it, budget);
}

std::optional<std::uint64_t> SnapshotReassembler::latest(std::uint64_t daemon_origin) const {
    auto it = latest_.find(daemon_origin);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
}

// Counts chunk bytes only, without the per-chunk overhead that goes into the budget.
std::optional<std::uint64_t> SnapshotReassembler::buffered_bytes(std::uint64_t daemon_origin,
                                                                 std::uint64_t seq_through) const {
    auto it = pending_.find({daemon_origin, seq_through});
    if (it == pending_.end()) return std::nullopt;
    return it->second.buffered_bytes;
}

std::expected<std::optional<SnapshotPieces>, ReassemblyError> SnapshotReassembler::add(
    std::uint64_t daemon_origin, std::uint64_t seq_through, std::uint32_t chunk_index, std::uint32_t total_chunks,
    Bytes chunk, std::uint64_t now_ns, std::uint64_t feeder, ReassemblyBudget* budget) {
    // Runs before the caps are judged, so that expired entries do not take room from this chunk.
    expire(now_ns, budget);

    if (total_chunks == 0) return std::unexpected(ReassemblyError::zero_total_chunks());
    if (total_chunks > MAX_TOTAL_CHUNKS) return std::unexpected(ReassemblyError::total_chunks_too_large(total_chunks));
    if (chunk_index >= total_chunks) {
        return std::unexpected(ReassemblyError::chunk_index_out_of_range(chunk_index, total_chunks));
    }
    if (chunk.size() > MAX_SNAPSHOT_CHUNK_SIZE) return std::unexpected(ReassemblyError::chunk_too_large(chunk.size()));

    const Key key{daemon_origin, seq_through};
    const auto known = latest(daemon_origin);
    // A sequence equal to the latest passes: it is either the next chunk of the pending snapshot
    // or a resend that starts collecting again.
    if (known && seq_through < *known) {
        return std::unexpected(ReassemblyError::stale_seq_through(seq_through, *known));
    }
    const bool newer = !known || seq_through > *known;

    // The caps over all daemons are judged before anything changes, counting what a newer
    // snapshot would free, so a refused chunk leaves no trace.
    if (budget && total_chunks > 1 && !pending_.contains(key)) {
        std::size_t freed = 0, freed_own = 0;
        std::uint64_t freed_bytes = 0;
        if (newer) {
            for (const auto& [k, p] : pending_) {
                if (k.first == daemon_origin) {
                    ++freed;
                    freed_own += p.feeder == feeder;
                    freed_bytes += p.charged;
                }
            }
        }
        const auto& lim = budget->limits;
        // With 64 pending, a cap of 64 and one older snapshot of this daemon to be freed, 63 >= 64
        // is false and the newcomer takes over the slot.
        if (budget->pending - freed >= lim.max_pending_snapshots) {
            return std::unexpected(ReassemblyError::too_many_pending_snapshots(budget->pending, lim.max_pending_snapshots));
        }
        const auto peer = budget->pending_by_peer.find(feeder);
        const std::size_t own = peer == budget->pending_by_peer.end() ? 0 : peer->second;
        if (own - freed_own >= lim.max_pending_per_peer) {
            return std::unexpected(ReassemblyError::too_many_pending_from_peer(own, lim.max_pending_per_peer));
        }
        if (budget->buffered - freed_bytes + charge(chunk.size()) > lim.max_buffered_bytes) {
            return std::unexpected(
                ReassemblyError::too_many_buffered_bytes_total(budget->buffered, chunk.size(), lim.max_buffered_bytes));
        }
    }

    if (newer) {
        for (auto it = pending_.begin(); it != pending_.end();) {
            // Together with the stale check this leaves at most one pending snapshot per daemon.
            it = it->first.first == daemon_origin && it->first.second != seq_through ? drop(it, budget) : std::next(it);
        }
        latest_[daemon_origin] = seq_through;
    }

    if (total_chunks == 1) {
        // A one-chunk snapshot is complete by itself and replaces a partial one under the same
        // key, whose budget must be given back.
        if (auto it = pending_.find(key); it != pending_.end()) drop(it, budget);
        SnapshotPieces one;
        one.push_back(std::move(chunk));
        return one;
    }

    auto it = pending_.find(key);
    const bool created = it == pending_.end();
    if (created) {
        it = pending_.emplace(key, Pending{.last_touched = now_ns, .total_chunks = total_chunks, .feeder = feeder}).first;
        if (budget) {
            budget->pending += 1;
            budget->pending_by_peer[feeder] += 1;
        }
    }
    Pending& p = it->second;
    // Only a new, empty entry can fail below through the budget; it must not stay behind.
    auto refuse = [&](ReassemblyError e) -> std::unexpected<ReassemblyError> {
        // The error was built by value before this call, so erasing the entry that p refers to
        // does not affect it.
        if (created) drop(it, budget);
        return std::unexpected(e);
    };
    if (p.total_chunks != total_chunks) return refuse(ReassemblyError::total_chunks_mismatch(total_chunks, p.total_chunks));

    const auto existing = p.chunks.find(chunk_index);
    // A repeated index replaces the stored chunk, so the old size comes off first: 1000 buffered,
    // 400 replaced and 500 incoming make 1100.
    const std::uint64_t replaced = existing == p.chunks.end() ? 0 : existing->second.size();
    const std::uint64_t new_size = saturating_add(p.buffered_bytes - std::min(p.buffered_bytes, replaced), chunk.size());
    if (new_size > kMaxPendingBytes) {
        return refuse(ReassemblyError::too_many_pending_bytes(p.buffered_bytes, chunk.size(), kMaxPendingBytes));
    }
    const std::uint64_t replaced_charge = existing == p.chunks.end() ? 0 : charge(replaced);
    if (budget && budget->buffered - replaced_charge + charge(chunk.size()) > budget->limits.max_buffered_bytes) {
        return refuse(ReassemblyError::too_many_buffered_bytes_total(budget->buffered, chunk.size(),
                                                                     budget->limits.max_buffered_bytes));
    }

    const std::uint64_t new_charge = p.charged - replaced_charge + charge(chunk.size());
    // Swaps the entry's old charge for the new one, keeping budget->buffered equal to the sum of
    // all charges.
    if (budget) budget->buffered = budget->buffered - p.charged + new_charge;
    p.charged = new_charge;
    p.buffered_bytes = new_size;
    // Only an accepted chunk gets here, so refused ones do not prolong an entry's life.
    p.last_touched = now_ns;
    p.chunks.insert_or_assign(chunk_index, std::move(chunk));

    // Keys are distinct and below total_chunks, so a full count means that no index is missing.
    if (p.chunks.size() < p.total_chunks) return std::optional<SnapshotPieces>{};
    SnapshotPieces pieces;
    pieces.reserve(p.chunks.size());
    // The map iterates by ascending index, which puts the pieces in order whatever order they
    // arrived in.
    for (auto& [idx, bytes] : p.chunks) pieces.push_back(std::move(bytes));
    drop(it, budget);
    return pieces;
}

}  // namespace kiv::compute
