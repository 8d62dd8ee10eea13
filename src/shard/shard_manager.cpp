/*
 * Builds the set of shards for one bus, picks a shard for each event from a 64-bit hash, and
 * pushes the event into that shard's ring under its producers' lock. The two factories go through
 * one builder that makes shards with ids 0 to n-1 and freezes them in a table, so ingest reads the
 * table without a lock. Selection yields a shard id, which is turned into a table position; an id
 * without a position makes the event unroutable. A push first tries the free-slot case and falls
 * back to the backpressure mode when the ring is full, then wakes the shard's worker after the
 * lock is released. The mapper's loads and flags are read under a sequence lock, so selecting
 * threads write nothing shared.
 */
#include "shard/shard_manager.hpp"

#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "util/hash.hpp"

namespace kiv {

std::string ScalingError::display() const {
    switch (kind_) {
        case Kind::InvalidPolicy: return "invalid scaling policy: " + message_;
        case Kind::CreationFailed: return "shard creation failed: " + message_;
    }
    // Reached only if kind_ holds a value outside the enumerators, which the switch does not
    // cover.
    return "shard creation failed: " + message_;
}

// ---- ShardMapper ----

ShardMapper::ShardMapper(ScalingPolicy policy, std::uint16_t num_shards)
    : policy_(policy), n_(num_shards), entries_(std::make_unique<Entry[]>(num_shards)) {
    // An entry's id equals its index, and only this loop sets ids, so they stay fixed for the
    // mapper's lifetime.
    for (std::size_t i = 0; i < n_; ++i) entries_[i].shard_id = static_cast<std::uint16_t>(i);
}

bool ShardMapper::has_entry(std::uint16_t shard_id) const noexcept {
    // Entries are made in id order, so an id's entry is normally at its own index.
    if (shard_id < n_ && entries_[shard_id].shard_id == shard_id) return true;
    // With the ids set by the constructor this scan runs only for an id of n_ or more, and finds
    // nothing.
    for (std::size_t i = 0; i < n_; ++i)
        if (entries_[i].shard_id == shard_id) return true;
    return false;
}

// The sequence lock's reader side: it scans on relaxed loads and keeps the answer only if the
// version was even and unchanged throughout. It retries without limit, so a writer must keep its
// odd phase short.
std::uint16_t ShardMapper::select_slow(std::uint64_t hash) const noexcept {
    for (;;) {
        const std::uint64_t v1 = version_.load(std::memory_order_acquire);
        if (v1 & 1) continue;  // a writer is mid-update
        std::size_t active = 0;
        std::uint16_t first_active = kNoShard;
        // Starts at the largest finite double, so loads that are all NaN or +infinity leave it
        // there and no entry passes the 0.1 test below.
        double min = std::numeric_limits<double>::max();
        for (std::size_t i = 0; i < n_; ++i) {
            if (!entries_[i].active.load(std::memory_order_relaxed)) continue;
            if (active++ == 0) first_active = entries_[i].shard_id;
            const double l = entries_[i].load.load(std::memory_order_relaxed);
            if (l < min) min = l;  // NaN never compares below
        }
        std::uint16_t chosen = kNoShard;
        if (active != 0) {
            std::size_t candidates = 0;
            for (std::size_t i = 0; i < n_; ++i) {
                if (!entries_[i].active.load(std::memory_order_relaxed)) continue;
                // The bound is strict and measured from the minimum, not between neighbours: loads
                // 0.20, 0.25 and 0.35 give two candidates, as 0.35 is 0.15 away.
                if (std::fabs(entries_[i].load.load(std::memory_order_relaxed) - min) < 0.1) ++candidates;
            }
            if (candidates == 0) {
                // No load was comparable (all NaN or infinite, say), yet some shard is active, so
                // the event still gets a shard instead of being unroutable.
                chosen = first_active;
            } else {
                // Scales the hash to 0..candidates-1 without a division: with 3 candidates a hash
                // of 2^63 gives 1.5, cut to 1. The 128-bit product is needed because hash x
                // candidates can exceed 64 bits.
                const auto pick = static_cast<std::size_t>(
                    (static_cast<unsigned __int128>(hash) * candidates) >> 64);
                std::size_t seen = 0;
                for (std::size_t i = 0; i < n_; ++i) {
                    if (!entries_[i].active.load(std::memory_order_relaxed)) continue;
                    if (!(std::fabs(entries_[i].load.load(std::memory_order_relaxed) - min) < 0.1)) continue;
                    // The second pass applied the same test in the same order, so the pick-th
                    // match is found unless a writer came in between; chosen then may still be
                    // kNoShard, and the version check discards it.
                    if (seen++ == pick) {
                        chosen = entries_[i].shard_id;
                        break;
                    }
                }
                // A writer may have changed the set between the passes; the version check retries.
            }
        }
        // Keeps the relaxed reads above from being ordered after the second version read; without
        // it a scan that saw a writer's new values could still match the old version.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (version_.load(std::memory_order_relaxed) == v1) return chosen;
    }
}

// Runs f on the entry with this id as one sequence-lock write, then recomputes the flag that lets
// select skip its scan. An unknown id returns false and leaves the version alone. f runs with
// write_mutex_ held, so it must not call set_load or set_active.
template <class F>
bool ShardMapper::modify(std::uint16_t shard_id, F&& f) noexcept {
    std::lock_guard lk(write_mutex_);
    for (std::size_t i = 0; i < n_; ++i) {
        if (entries_[i].shard_id != shard_id) continue;
        // Makes the version odd, which turns readers away. The release fence after it orders this
        // before f's stores: a reader that picks up one of them finds a changed version at its
        // second look.
        version_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        f(entries_[i]);
        // Recomputed over all entries, since one change can break uniformity or restore it: from
        // loads 0, 0, 0, setting one to 0.5 clears the flag and setting it back to 0 raises it
        // again.
        bool uniform = true;
        const double load0 = n_ ? entries_[0].load.load(std::memory_order_relaxed) : 0.0;
        for (std::size_t j = 0; j < n_; ++j) {
            // Equal finite loads only: an infinite or NaN load takes the full selection.
            const double l = entries_[j].load.load(std::memory_order_relaxed);
            // Equal infinite loads must not count as uniform: select would spread events over all
            // shards, while select_slow gives them to the first active one. With equal finite
            // loads both paths pick the same shard.
            if (!entries_[j].active.load(std::memory_order_relaxed) || !(l == load0) || !std::isfinite(l)) uniform = false;
        }
        uniform_.store(uniform, std::memory_order_relaxed);
        // Even again; the release pairs with the readers' acquire load, so whoever sees this
        // version also sees the new entry and flag.
        version_.fetch_add(1, std::memory_order_release);
        return true;
    }
    return false;
}

// The load is stored unchecked: a NaN keeps the shard active but out of the candidates, so it is
// chosen only as the first active shard when there are none.
bool ShardMapper::set_load(std::uint16_t shard_id, double load) noexcept {
    return modify(shard_id, [&](Entry& e) { e.load.store(load, std::memory_order_relaxed); });
}

// Affects selection only; the shard keeps its ring and its table position. Once the last active
// shard is switched off, select returns kNoShard and pushes count as unroutable.
bool ShardMapper::set_active(std::uint16_t shard_id, bool active) noexcept {
    return modify(shard_id, [&](Entry& e) { e.active.store(active, std::memory_order_relaxed); });
}

// ---- ShardTable ----

std::shared_ptr<const ShardTable> ShardTable::make(std::vector<std::shared_ptr<GuardedShard>> shards) {
    auto t = std::make_shared<ShardTable>();
    std::uint32_t max_id = 0;
    for (auto& s : shards) max_id = std::max<std::uint32_t>(max_id, s->shard->shard_id());
    // Sized by the highest id, not by the count, so ids may have gaps: ids 0 and 2 give index {0,
    // kAbsent, 1}. With no shards the index is empty and every lookup misses.
    t->index.assign(shards.empty() ? 0 : max_id + 1, kAbsent);
    for (std::size_t pos = 0; pos < shards.size(); ++pos) {
        t->index[shards[pos]->shard->shard_id()] = static_cast<std::uint32_t>(pos);
        t->counters.push_back(shards[pos]->shard->counters());
    }
    // Moved last, because both loops above still read the list.
    t->shards = std::move(shards);
    return t;
}

// ---- ShardManager ----

ShardManager::ShardManager(BackpressureMode mode, std::size_t capacity, std::shared_ptr<const ShardTable> table,
                           std::shared_ptr<ShardMapper> mapper, std::uint16_t num_shards)
    : mode_(mode), capacity_(capacity), table_(std::move(table)), mapper_(std::move(mapper)), num_shards_(num_shards) {}

// Stops at the first failure, and the shards already made are freed with the vector. The vector
// and make_shared may throw bad_alloc, which both callers catch.
std::expected<std::vector<std::shared_ptr<GuardedShard>>, ScalingError> ShardManager::make_shards(
    std::uint16_t num_shards, std::size_t capacity, const ShardMapper* mapper) {
    std::vector<std::shared_ptr<GuardedShard>> shards;
    shards.reserve(num_shards);
    // The rings share one mapping when each starts on a page; without one (a mapping that large
    // refused), each shard maps its own.
    std::shared_ptr<const RingMemory> block;
    // The division test keeps capacity * num_shards from overflowing, and the count test before it
    // rules out dividing by zero. Rings sit back to back, so each starts on a page only if one
    // ring's bytes are a multiple of 4096.
    if (num_shards > 1 && capacity <= std::numeric_limits<std::size_t>::max() / num_shards &&
        capacity * sizeof(InternalEvent) % 4096 == 0) {
        // A refused mapping is not an error here: block stays null and the loop below gives each
        // shard its own memory.
        if (auto mem = RingMemory::allocate(capacity * num_shards, true)) block = std::make_shared<const RingMemory>(std::move(*mem));
    }
    for (std::uint32_t id = 0; id < num_shards; ++id) {
        const auto sid = static_cast<std::uint16_t>(id);
        if (mapper && !mapper->has_entry(sid))
            return std::unexpected(ScalingError(ScalingError::Kind::CreationFailed,
                                                fmt::format("no metrics collector for shard {}", id)));
        // In the shared block shard id owns slots id * capacity up to (id + 1) * capacity: with
        // capacity 1024, shard 2 starts at slot 2048.
        auto s = block ? Shard::create_in(sid, capacity, block, std::size_t{id} * capacity) : Shard::create(sid, capacity);
        if (!s) return std::unexpected(ScalingError(ScalingError::Kind::CreationFailed, std::move(s.error())));
        shards.push_back(std::make_shared<GuardedShard>(std::move(*s)));
    }
    return shards;
}

// Without a mapper, position_of uses the id itself as the position. That holds because make_shards
// creates ids 0 to n-1 in order, so any change there must keep it.
std::expected<std::shared_ptr<ShardManager>, ScalingError> ShardManager::create(std::uint16_t num_shards,
                                                                                std::size_t capacity,
                                                                                BackpressureMode mode) {
    try {
        auto shards = make_shards(num_shards, capacity, nullptr);
        if (!shards) return std::unexpected(std::move(shards.error()));
        auto table = ShardTable::make(std::move(*shards));
        // The constructor is private, so make_shared cannot call it.
        return std::shared_ptr<ShardManager>(new ShardManager(mode, capacity, std::move(table), nullptr, num_shards));
    } catch (const std::bad_alloc&) {
        return std::unexpected(ScalingError(ScalingError::Kind::CreationFailed, "out of memory"));
    }
}

std::expected<std::shared_ptr<ShardManager>, ScalingError> ShardManager::with_mapper(std::uint16_t num_shards,
                                                                                     std::size_t capacity,
                                                                                     BackpressureMode mode,
                                                                                     const ScalingPolicy& policy) {
    ScalingPolicy copy = policy;
    // Raises the upper limit to cover both the minimum and the shards about to be made, before
    // validation sees it: min 4, max 2 and 8 shards give 4, then 8. The caller's policy is
    // untouched.
    if (copy.max_shards < copy.min_shards) copy.max_shards = copy.min_shards;
    copy.max_shards = std::max(copy.max_shards, num_shards);
    if (auto r = copy.validate(); !r)
        return std::unexpected(ScalingError(ScalingError::Kind::InvalidPolicy, r.error().display()));
    try {
        auto mapper = std::make_shared<ShardMapper>(copy, num_shards);
        auto shards = make_shards(num_shards, capacity, mapper.get());
        if (!shards) return std::unexpected(std::move(shards.error()));
        auto table = ShardTable::make(std::move(*shards));
        return std::shared_ptr<ShardManager>(
            new ShardManager(mode, capacity, std::move(table), std::move(mapper), num_shards));
    } catch (const std::bad_alloc&) {
        return std::unexpected(ScalingError(ScalingError::Kind::CreationFailed, "out of memory"));
    }
}

std::uint16_t ShardManager::select_shard_by_hash(std::uint64_t hash) const noexcept {
    if (mapper_) return mapper_->select(hash);
    const std::uint16_t n = num_shards();
    // Avoids a division by zero; position_of(0) then finds no position in the empty table, so the
    // event is counted as unroutable.
    if (n == 0) return 0;
    // Uses the remainder where the mapper uses the hash's high bits, so the two disagree: hash 10
    // over 4 shards gives 2 here, but 0 through a uniform mapper.
    return static_cast<std::uint16_t>(hash % n);
}

// Applies the mode to one push and turns the outcome into the caller's result. consumers_held must
// tell the truth, since eviction works through the consumer side, which has a lock of its own.
IngestResult<Ingested> ShardManager::push_with_backpressure(BackpressureMode::Kind mode, Shard& shard,
                                                            std::uint16_t shard_id, Bytes raw,
                                                            std::uint64_t clock_reading,
                                                            std::atomic<std::uint64_t>* evicted,
                                                            bool consumers_held) noexcept {
    if (clock_reading == 0) clock_reading = shard.timestamps().read_clock();
    switch (mode) {
        case BackpressureMode::Kind::DropOldest: {
            // With capacity 8 the ring is full at 7 events: the eviction leaves 6 and the push
            // below brings it back to 7.
            if (!shard.has_room()) {
                // The refused attempt uses up a timestamp, as a refused push does in every mode.
                (void)shard.timestamps().next_exclusive(clock_reading);
                // The drain side may have made room since: then nothing is evicted or counted.
                if (shard.evict_oldest_if_full(consumers_held)) {
                    shard.counters()->events_dropped.fetch_add(1, std::memory_order_relaxed);
                    // An evicted event has reached its end; left out here, settled() could never
                    // catch up with pushed().
                    shard.add_settled(1);
                    if (evicted) evicted->fetch_add(1, std::memory_order_relaxed);
                }
            }
            // Consumers only make room, so with the producers' lock held this push goes in.
            auto ts = shard.try_push_raw_at(std::move(raw), clock_reading);
            if (!ts) return std::unexpected(ts.error());
            return Ingested{shard_id, *ts};
        }
        case BackpressureMode::Kind::Sample: {
            auto ts = shard.try_push_raw_at(std::move(raw), clock_reading);
            // The same push as in the default case, but a refusal is reported as sampled. The
            // shard has already counted the drop.
            if (!ts) return std::unexpected(IngestError::sampled());
            return Ingested{shard_id, *ts};
        }
        // Both modes refuse the new event and hand the shard's error to the caller; they do not
        // differ here.
        case BackpressureMode::Kind::DropNewest:
        case BackpressureMode::Kind::FailProducer:
        default: {
            auto ts = shard.try_push_raw_at(std::move(raw), clock_reading);
            if (!ts) return std::unexpected(ts.error());
            return Ingested{shard_id, *ts};
        }
    }
}

IngestResult<Ingested> ShardManager::push_raw(std::uint64_t hash, Bytes raw) noexcept {
    const std::uint16_t id = select_shard_by_hash(hash);
    const auto pos = position_of(id);
    if (!pos) {
        unroutable_.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(IngestError::no_routable_shard());
    }
    GuardedShard& g = *table_->shards[*pos];
    // Keep the critical section short: the clock is read and the slot's line fetched first.
    const std::uint64_t reading = g.shard->timestamps().read_clock();
    g.shard->prefetch_next_slot();
    IngestResult<Ingested> r;
    {
        std::lock_guard lk(g.mutex);
        // On a full ring push_if_room leaves raw untouched, so the fallback can still move it.
        if (const auto ts = g.shard->push_if_room(raw, reading))
            r = Ingested{id, *ts};
        else
            r = push_with_backpressure(mode_.kind, *g.shard, id, std::move(raw), reading, &undispatchable_);
    }
    // Comes after the push, as the parking handshake requires, and after the unlock, so the worker
    // is not woken into a lock this thread still holds. It also runs after a refusal.
    g.wake_drain();
    return r;
}

IngestResult<Ingested> ShardManager::ingest(const json::Json& value) noexcept {
    try {
        auto text = json::dump_compact(value);
        if (!text) return std::unexpected(IngestError::serialization(std::move(text.error())));
        Bytes raw = Bytes::from_string(std::move(*text));
        // Hashed in a statement of its own: inside the call below, raw could be moved out before
        // it was read, as argument order is unspecified. Equal text hashes alike, so it selects
        // the same shard while the mapper's state is unchanged.
        const std::uint64_t h = hash::xxh3_64(raw.span());
        return push_raw(h, std::move(raw));
    } catch (const std::bad_alloc&) {
        return std::unexpected(IngestError::serialization("out of memory"));
    }
}

std::pair<std::size_t, std::size_t> ShardManager::ingest_raw_batch(std::vector<RawEvent> events) noexcept {
    if (events.empty()) return {0, 0};
    const ShardTable& t = *table_;
    const std::size_t nshards = t.shards.size();
    std::size_t accepted = 0, unroutable = 0;
    // All vectors are allocated before the first push, so running out of memory leaves no group
    // half pushed; accepted is then 0.
    try {
        // Counting sort by position keeps each group in list order with two small allocations.
        std::vector<std::uint32_t> pos_of(events.size());
        std::vector<std::size_t> start(nshards + 1, 0);
        std::vector<std::uint16_t> id_of_pos(nshards, 0);
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::uint16_t id = select_shard_by_hash(events[i].hash);
            const auto pos = position_of(id);
            if (!pos) {
                pos_of[i] = ShardTable::kAbsent;
                ++unroutable;
                // Frees the payload now rather than at the end of the batch.
                events[i].raw = Bytes();
                continue;
            }
            pos_of[i] = static_cast<std::uint32_t>(*pos);
            id_of_pos[*pos] = id;
            // Counts one place to the right, so that the running sum turns counts into group
            // starts. Positions 1, 0, 1 over two shards give {0, 1, 2}, then {0, 1, 3}: group p is
            // start[p] up to start[p + 1].
            ++start[*pos + 1];
        }
        if (unroutable) unroutable_.fetch_add(unroutable, std::memory_order_relaxed);
        for (std::size_t p = 0; p < nshards; ++p) start[p + 1] += start[p];
        std::vector<std::uint32_t> order(events.size() - unroutable);
        {
            // A moving copy of the starts, as start itself is still needed for the group bounds.
            // In the same example order becomes {1, 0, 2}: event 1 for shard 0, then events 0 and
            // 2 for shard 1.
            std::vector<std::size_t> fill(start.begin(), start.end() - 1);
            for (std::size_t i = 0; i < events.size(); ++i)
                if (pos_of[i] != ShardTable::kAbsent) order[fill[pos_of[i]]++] = static_cast<std::uint32_t>(i);
        }
        for (std::size_t p = 0; p < nshards; ++p) {
            if (start[p] == start[p + 1]) continue;
            GuardedShard& g = *t.shards[p];
            // One clock reading for the group: its timestamps follow it, one apart.
            const std::uint64_t reading = g.shard->timestamps().read_clock();
            {
                // The group goes in as one unit: the shard worker takes nothing out meanwhile.
                std::lock_guard lk(g.mutex);
                // Taken after the producers' lock and released before it. On an empty ring of
                // capacity 8, a group of 10 gets 7 in and 3 refused, or with drop-oldest all 10 in
                // and the first 3 evicted.
                const auto consumers = g.shard->hold_consumers();
                for (std::size_t k = start[p]; k < start[p + 1]; ++k) {
                    if (push_with_backpressure(mode_.kind, *g.shard, id_of_pos[p], std::move(events[order[k]].raw),
                                               reading, &undispatchable_, true))
                        ++accepted;
                }
            }
            g.wake_drain();
        }
    } catch (const std::bad_alloc&) {
        // Events not yet pushed are released with the list; they count as refused.
    }
    // Accepted includes events that drop-oldest evicted later in the same batch; those also show
    // in undispatchable_.
    return {accepted, unroutable};
}

std::shared_ptr<GuardedShard> ShardManager::shard(std::uint16_t shard_id) const noexcept {
    const auto pos = position_of(shard_id);
    if (!pos) return nullptr;
    // Returns a share of ownership, so the shard outlives the manager if the caller keeps it.
    return table_->shards[*pos];
}

std::vector<std::uint16_t> ShardManager::shard_ids() const {
    std::vector<std::uint16_t> ids;
    ids.reserve(table_->shards.size());
    for (auto& s : table_->shards) ids.push_back(s->shard->shard_id());
    return ids;
}

// The rings are read one after another while producers and workers may run, so the sum need not
// match any single moment.
std::uint64_t ShardManager::total_len() const {
    std::uint64_t sum = 0;
    for (auto& s : table_->shards) sum += s->shard->len();
    return sum;
}

// True means each ring was empty when looked at: an earlier one may have filled since, and events
// a worker has taken out but not delivered do not show. With no shards it is true.
bool ShardManager::all_empty() const {
    for (auto& s : table_->shards)
        if (!s->shard->is_empty()) return false;
    return true;
}

}  // namespace kiv
