#pragma once
// One lane of the event bus: a fixed-size ring of events, its timestamps and counters.
// The ring's memory is reserved at creation but committed only as slots are first used,
// so a large capacity costs address space, not resident memory.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event/error.hpp"
#include "event/event.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shard/timestamp.hpp"

namespace kiv {

// Each shard's counters; relaxed. Ingested and dropped change only under the producers' lock,
// batches only in the shard's worker. Aligned so that
// the counters of different shards never share a cache line.
struct alignas(128) ShardCounters {
    std::atomic<std::uint64_t> events_ingested{0};
    std::atomic<std::uint64_t> events_dropped{0};
    std::atomic<std::uint64_t> batches_dispatched{0};
};

// Lazily committed, page-aligned storage for `count` events (anonymous private mapping). One
// mapping may hold the rings of many shards: a mapping each would cost a bus of many shards a
// system call (and an address-space lock) per shard when it is built and again when it is freed.
class RingMemory {
public:
    // no_reserve: commit no swap for it up front (MAP_NORESERVE), for a mapping whose total may
    // exceed memory while each ring only ever uses part of it.
    static std::expected<RingMemory, std::string> allocate(std::size_t count, bool no_reserve = false) noexcept;
    RingMemory() = default;
    RingMemory(RingMemory&& o) noexcept;
    RingMemory& operator=(RingMemory&& o) noexcept;
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;
    ~RingMemory();

    InternalEvent* slots() const noexcept { return slots_; }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    InternalEvent* slots_ = nullptr;
    std::size_t bytes_ = 0;
};

// The shard lock: taken by producers only (one push, or one group of a batch, at a time).
// Critical sections are a single push, so a waiter spins briefly before it sleeps (glibc's
// adaptive mutex) instead of paying a futex round trip.
class ShardMutex {
public:
    ShardMutex() noexcept;
    ~ShardMutex();
    ShardMutex(const ShardMutex&) = delete;
    ShardMutex& operator=(const ShardMutex&) = delete;
    void lock() noexcept { pthread_mutex_lock(&m_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

// A ring with one producer at a time (the producers' shard lock makes it so) and a consumer side
// of its own: the shard worker takes events out without the producers' lock, and drop-oldest
// evicts through the same consumer side. Consumers (pop_oldest, pop_batch) serialise on a lock of
// the shard's own, which producers meet only when they evict from a full ring.
class alignas(128) Shard {
public:
    // Stops the process on a capacity that is not a power of 2 or below 2 (validated
    // configurations never reach this); an allocation failure is returned.
    static std::expected<std::unique_ptr<Shard>, std::string> create(
        std::uint16_t shard_id, std::size_t capacity,
        TimestampGenerator::ClockFn clock = nullptr) noexcept;
    // As create, with the ring in `memory` at slot `first` (capacity slots from there, page-aligned).
    static std::expected<std::unique_ptr<Shard>, std::string> create_in(
        std::uint16_t shard_id, std::size_t capacity, std::shared_ptr<const RingMemory> memory,
        std::size_t first, TimestampGenerator::ClockFn clock = nullptr) noexcept;

    ~Shard();
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    // The insertion timestamp, or Backpressure when the ring holds capacity - 1 events.
    // A refused push still uses up one timestamp and counts one dropped event.
    // One producer at a time (the caller holds the producers' lock).
    IngestResult<std::uint64_t> try_push_raw(Bytes raw) noexcept { return try_push_raw_at(std::move(raw), timestamps_.read_clock()); }
    // As try_push_raw, with a clock reading taken before the lock (see TimestampGenerator::next_from).
    IngestResult<std::uint64_t> try_push_raw_at(Bytes raw, std::uint64_t clock_reading) noexcept;
    // A push's common case, kept inline: when the ring has room the event goes in and its
    // insertion timestamp is returned; when it is full nothing happens (no timestamp is used, `raw`
    // is left as it was) and the caller takes the backpressure path. One producer at a time.
    std::optional<std::uint64_t> push_if_room(Bytes& raw, std::uint64_t clock_reading) noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        // Acquire: a slot freed by a consumer was left before tail moved past it.
        if (head - tail_.load(std::memory_order_acquire) >= capacity_ - 1) return std::nullopt;
        const std::uint64_t ts = timestamps_.next_exclusive(clock_reading);
        std::construct_at(&slots_[head & mask_], InternalEvent{std::move(raw), ts, shard_id_});
        head_.store(head + 1, std::memory_order_release);
        bump(counters_->events_ingested);
        return ts;
    }
    // True when a push would find a free slot (producer side: consumers only make more room).
    bool has_room() const noexcept {
        return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire) < capacity_ - 1;
    }
    // Brings the next free slot's cache line in before the caller takes the lock, and one further
    // ahead: a ring is larger than any cache, so each slot's line is otherwise fetched from memory
    // on the push that writes it (hints only).
    void prefetch_next_slot() const noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        __builtin_prefetch(&slots_[head & mask_], 1);
        __builtin_prefetch(&slots_[(head + kPrefetchAhead) & mask_], 1);
    }
    // Consumer side: safe against a concurrent producer and against each other.
    std::optional<InternalEvent> pop_oldest() noexcept { return take_oldest(1, false); }
    // Takes out the oldest event only while the ring is full (drop-oldest's eviction; the
    // caller is the producer): the event, or nothing when a consumer made room meanwhile.
    // consumers_held: the caller holds hold_consumers().
    std::optional<InternalEvent> evict_oldest_if_full(bool consumers_held = false) noexcept {
        return take_oldest(capacity_ - 1, consumers_held);
    }
    // Keeps the consumer side out while held: a producer pushing a group of events as one unit
    // (batch ingest) holds it, so the ring takes what fits of the group and refuses the rest.
    // Taken after the producers' lock, as eviction does.
    std::unique_lock<ShardMutex> hold_consumers() noexcept { return std::unique_lock<ShardMutex>(consumer_mutex_); }
    // Moves up to max of the oldest events to the end of out, oldest first; returns how many.
    std::size_t pop_batch(std::size_t max, std::vector<InternalEvent>& out);
    std::vector<InternalEvent> pop_batch(std::size_t max);

    std::uint64_t len() const noexcept {
        // tail first: read the other way round, a pop between the loads could make tail pass head.
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        return head_.load(std::memory_order_acquire) - tail;
    }
    bool is_empty() const noexcept { return len() == 0; }
    // Events ever accepted into the ring (its head).
    std::uint64_t pushed() const noexcept { return head_.load(std::memory_order_acquire); }
    // Events of this ring that reached their end: delivered, given up, or evicted by drop-oldest.
    // The ring is FIFO, so once settled() reaches a value of pushed(), every event accepted
    // before that reading has reached its end.
    std::uint64_t settled() const noexcept { return settled_.load(std::memory_order_seq_cst); }
    void add_settled(std::uint64_t n) noexcept { settled_.fetch_add(n, std::memory_order_seq_cst); }
    // Drain side, on the ring's first lap only: commits the pages a little ahead of the producers,
    // so that a fresh ring's page faults are taken here instead of on the producers' path. Costs
    // one comparison once the whole ring has been committed. Not thread-safe: one caller (the
    // shard's worker).
    void prefault_ahead() noexcept {
        if (prefaulted_ < ring_bytes_) prefault_ahead_slow();
    }
    std::size_t capacity() const noexcept { return capacity_; }
    std::uint16_t shard_id() const noexcept { return shard_id_; }
    const std::shared_ptr<ShardCounters>& counters() const noexcept { return counters_; }
    TimestampGenerator& timestamps() noexcept { return timestamps_; }

private:
    Shard(std::uint16_t id, std::size_t capacity, std::shared_ptr<const RingMemory> mem, InternalEvent* slots,
          TimestampGenerator::ClockFn clock);
    // The oldest event when the ring holds at least min_held (>= 1) events.
    std::optional<InternalEvent> take_oldest(std::uint64_t min_held, bool consumers_held) noexcept;
    void prefault_ahead_slow() noexcept;

    // The shard's ingest counters change only under the producers' lock, so an addition needs no
    // locked read-modify-write; readers still see whole values.
    static void bump(std::atomic<std::uint64_t>& c) noexcept {
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // How many slots ahead of the next push prefetch_next_slot asks for a line.
    static constexpr std::uint64_t kPrefetchAhead = 16;

    alignas(128) std::atomic<std::uint64_t> head_{0};
    alignas(128) std::atomic<std::uint64_t> tail_{0};
    std::atomic<std::uint64_t> settled_{0};
    ShardMutex consumer_mutex_;
    alignas(128) std::size_t capacity_;
    std::size_t mask_;
    std::shared_ptr<const RingMemory> mem_;
    InternalEvent* slots_;
    std::size_t ring_bytes_;
    std::shared_ptr<ShardCounters> counters_;
    TimestampGenerator timestamps_;
    std::uint16_t shard_id_;
    std::size_t prefaulted_ = 0;  // bytes of the ring committed by prefault_ahead
};

// A shard together with the producers' lock and the place where its worker parks while
// the ring is empty.
struct alignas(128) GuardedShard {
    explicit GuardedShard(std::unique_ptr<Shard> s) noexcept : shard(std::move(s)) {}
    ShardMutex mutex;
    std::unique_ptr<Shard> shard;
    // Raised by the shard worker (raise_parked) before its last look at the ring and before it
    // waits on `drain_wake`. Publishing an event and then reading this flag on the producer side,
    // against raising it and then reading the ring's head on the worker's side, must not both
    // miss the other's write: the worker raises it under the producers' lock, so either a
    // producer's push came before (and the last look sees it) or its read of the flag comes
    // after (and sees it set). Parking is rare, so the lock costs the common path nothing.
    std::atomic<bool> drain_parked{false};
    rt::Notify drain_wake;
    // The shard's worker while it waits for its first wake (see hold_worker): a shard that never
    // sees an event never schedules it.
    rt::DeferredStart worker;

    // Takes the worker spawned into `worker` as parked, so the first push starts it.
    void hold_worker() noexcept { drain_parked.store(true, std::memory_order_release); }

    // Called by producers after a push, outside the lock: one relaxed load unless the drain side is parked.
    void wake_drain() noexcept {
        if (drain_parked.load(std::memory_order_relaxed) && drain_parked.exchange(false, std::memory_order_acq_rel))
            notify_drain();
    }
    // The shard worker's side, before its last look.
    void raise_parked() noexcept {
        std::lock_guard lk(mutex);
        drain_parked.store(true, std::memory_order_relaxed);
    }
    // Wakes the shard worker whether or not it is parked (shutdown, teardown), and starts it when it
    // waits for its first wake; a wake that finds it running is kept for its next park.
    void notify_drain() noexcept;
};

}  // namespace kiv
