/*
 * Keeps a shard's events in a power-of-two ring of raw mapped memory. head_ and tail_ count up
 * without being reduced to the ring size; masking turns them into slot numbers, and their
 * difference is the number of events held. A slot contains a live object only between tail_ and
 * head_, so consumers move an event out, destroy it and only then advance tail_. take_oldest and
 * pop_batch exclude each other through consumer_mutex_. RingMemory owns the mapping, and each
 * Shard holds a share of it for as long as it lives.
 */
#include "shard/shard.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "util/fatal.hpp"

namespace kiv {

ShardMutex::ShardMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // An adaptive mutex spins briefly before sleeping, which suits critical sections as short as
    // moving a few events.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
}

ShardMutex::~ShardMutex() { pthread_mutex_destroy(&m_); }

// Starts a worker that is still pending; if none is pending, or start() returns false, it signals
// drain_wake instead. Exceptions end here as the drain_parked flag, since the function is
// noexcept.
void GuardedShard::notify_drain() noexcept {
    try {
        if (worker.pending() && worker.start()) return;
        drain_wake.notify_one();
    } catch (...) {
        // The worker could not be started (no memory): it stays held and parked, so that the next
        // push, flush or shutdown tries again.
        drain_parked.store(true, std::memory_order_seq_cst);
    }
}

std::expected<RingMemory, std::string> RingMemory::allocate(std::size_t count, bool no_reserve) noexcept {
    try {
        // Checked by division, because the multiplication below would wrap and map too little. A
        // count of 0 passes but still ends in an error, as mmap rejects a zero length.
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(InternalEvent))
            return std::unexpected(fmt::format("ring buffer of {} slots is too large", count));
        const std::size_t bytes = count * sizeof(InternalEvent);
        // Anonymous pages are committed on first touch, so untouched slots cost no resident memory.
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | (no_reserve ? MAP_NORESERVE : 0), -1, 0);
        if (p == MAP_FAILED) {
            // Saved first, since formatting the message may change errno.
            const int err = errno;
            return std::unexpected(
                fmt::format("cannot allocate ring buffer of {} slots ({} bytes): {}", count, bytes, std::strerror(err)));
        }
        RingMemory m;
        m.slots_ = static_cast<InternalEvent*>(p);
        m.bytes_ = bytes;
        return m;
    } catch (...) {
        return std::unexpected(std::string("cannot allocate ring buffer: out of memory"));
    }
}

RingMemory::RingMemory(RingMemory&& o) noexcept : slots_(o.slots_), bytes_(o.bytes_) {
    o.slots_ = nullptr;
    o.bytes_ = 0;
}

RingMemory& RingMemory::operator=(RingMemory&& o) noexcept {
    if (this != &o) {
        if (slots_) ::munmap(slots_, bytes_);
        slots_ = o.slots_;
        bytes_ = o.bytes_;
        o.slots_ = nullptr;
        o.bytes_ = 0;
    }
    return *this;
}

RingMemory::~RingMemory() {
    if (slots_) ::munmap(slots_, bytes_);
}

std::expected<std::unique_ptr<Shard>, std::string> Shard::create(std::uint16_t shard_id, std::size_t capacity,
                                                                 TimestampGenerator::ClockFn clock) noexcept {
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4. 0 and 1
    // pass as well, hence the second check.
    if ((capacity & (capacity - 1)) != 0) die("capacity must be a power of 2");
    if (capacity < 2) die("capacity must be at least 2");
    auto mem = RingMemory::allocate(capacity);
    if (!mem) return std::unexpected(std::move(mem.error()));
    try {
        return create_in(shard_id, capacity, std::make_shared<const RingMemory>(std::move(*mem)), 0, clock);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("cannot allocate shard: out of memory"));
    }
}

std::expected<std::unique_ptr<Shard>, std::string> Shard::create_in(std::uint16_t shard_id, std::size_t capacity,
                                                                    std::shared_ptr<const RingMemory> memory,
                                                                    std::size_t first,
                                                                    TimestampGenerator::ClockFn clock) noexcept {
    if ((capacity & (capacity - 1)) != 0) die("capacity must be a power of 2");
    if (capacity < 2) die("capacity must be at least 2");
    // Must be computed before memory is moved from. The shard uses capacity slots starting at
    // first; the caller must keep that range inside the mapping and apart from other shards'
    // ranges.
    InternalEvent* slots = memory->slots() + first;
    try {
        return std::unique_ptr<Shard>(new Shard(shard_id, capacity, std::move(memory), slots, clock));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("cannot allocate shard: out of memory"));
    }
}

Shard::Shard(std::uint16_t id, std::size_t capacity, std::shared_ptr<const RingMemory> mem, InternalEvent* slots,
             TimestampGenerator::ClockFn clock)
    : capacity_(capacity),
      mask_(capacity - 1),
      mem_(std::move(mem)),
      slots_(slots),
      ring_bytes_(capacity * sizeof(InternalEvent)),
      counters_(std::make_shared<ShardCounters>()),
      timestamps_(clock),
      shard_id_(id) {}

Shard::~Shard() {
    // Release what is still held, oldest first; the slots themselves go with the mapping.
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    // Unmapping runs no destructors, so each remaining event is destroyed here, while mem_ still
    // keeps the slots mapped.
    for (; tail != head; ++tail) std::destroy_at(&slots_[tail & mask_]);
    tail_.store(tail, std::memory_order_relaxed);
}

IngestResult<std::uint64_t> Shard::try_push_raw_at(Bytes raw, std::uint64_t clock_reading) noexcept {
    if (const auto ts = push_if_room(raw, clock_reading)) return *ts;
    (void)timestamps_.next_exclusive(clock_reading);  // a refused push uses up a timestamp too
    raw = Bytes();
    bump(counters_->events_dropped);
    return std::unexpected(IngestError::backpressure());
}

// Takes the oldest event only if at least min_held are held: with min_held 8, tail 10 and head 18
// it takes one, with head 17 none. min_held must be at least 1, or an empty ring would pass the
// test. Pass consumers_held when already holding consumer_mutex_; locking it again would deadlock.
std::optional<InternalEvent> Shard::take_oldest(std::uint64_t min_held, bool consumers_held) noexcept {
    std::unique_lock<ShardMutex> lk(consumer_mutex_, std::defer_lock);
    if (!consumers_held) lk.lock();
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) - tail < min_held) return std::nullopt;
    InternalEvent* slot = &slots_[tail & mask_];
    std::optional<InternalEvent> ev(std::move(*slot));
    std::destroy_at(slot);
    // Comes last: publishing the new tail gives the slot back for writing, so the old event must
    // already be gone.
    tail_.store(tail + 1, std::memory_order_release);
    return ev;
}

void Shard::prefault_ahead_slow() noexcept {
    // Keep this much committed ahead of the producers; commit twice as much at a time.
    constexpr std::size_t kAhead = 256 * 1024;
    const std::size_t total = ring_bytes_;
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    // Once head_ reaches capacity_, every slot has been written at least once, so the whole ring
    // counts as touched.
    const std::size_t written = head >= capacity_ ? total : static_cast<std::size_t>(head) * sizeof(InternalEvent);
    if (written + kAhead <= prefaulted_) return;
    const std::size_t page = 4096;
    // With 300 KiB written and 512 KiB committed, less than 256 KiB is left ahead, so this commits
    // up to 812 KiB; the next commit waits until more than 556 KiB are written.
    std::size_t end = std::min(total, written + 2 * kAhead);
    end = std::min(total, (end + page - 1) / page * page);
    if (end <= prefaulted_) return;
    // Commits the pages as a write fault would, without touching their contents, so it is safe
    // beside a producer writing into them. A kernel without it leaves the faults to the producers.
    if (::madvise(reinterpret_cast<char*>(slots_) + prefaulted_, end - prefaulted_, MADV_POPULATE_WRITE) != 0) {
        // Marking everything as committed makes later calls return early instead of repeating a
        // failing system call.
        prefaulted_ = total;
        return;
    }
    prefaulted_ = end;
}

std::size_t Shard::pop_batch(std::size_t max, std::vector<InternalEvent>& out) {
    std::lock_guard lk(consumer_mutex_);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t held = head - tail;
    const std::size_t n = held < max ? static_cast<std::size_t>(held) : max;
    if (n == 0) return 0;
    out.reserve(out.size() + n);  // may throw before anything moved: the ring is then unchanged
    for (std::size_t i = 0; i < n; ++i) {
        // The mask wraps the run round the end: with capacity 8, tail 6 and n = 4 the slots are 6,
        // 7, 0 and 1. tail_ moves once, after the loop, so the whole run is freed together.
        InternalEvent* slot = &slots_[(tail + i) & mask_];
        out.push_back(std::move(*slot));
        std::destroy_at(slot);
    }
    tail_.store(tail + n, std::memory_order_release);
    return n;
}

std::vector<InternalEvent> Shard::pop_batch(std::size_t max) {
    std::vector<InternalEvent> out;
    pop_batch(max, out);
    return out;
}

}  // namespace kiv
