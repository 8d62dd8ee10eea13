/*
 * Frames events into sealed packets and lends out the builders that do it. A pool starts with a
 * full shared queue; get takes a builder from the calling thread's cache, refills that cache from
 * the queue when it is empty, and makes a new builder when neither has one. A returned builder
 * goes to the cache of the thread that returns it, else to the queue, else it is destroyed. The
 * pool's builders are made with its key, session id and counter, and one whose session id differs
 * is rekeyed as it passes through the pool.
 */
#include "transport/builder.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

#include "util/bounded_queue.hpp"
#include "util/fatal.hpp"

namespace kiv::transport {

// ---- PacketBuilder --------------------------------------------------------------------

namespace {

// Events are often short; a library call per event would cost more than the copy.
inline void copy_event(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    if (n > 64) {
        std::memcpy(dst, src, n);
    } else if (n > 16) {
        // 16-byte steps, the last one overlapping the one before it.
        for (std::size_t k = 0; k + 16 < n; k += 16) std::memcpy(dst + k, src + k, 16);
        // For n = 40 the loop copies bytes 0-31 and this copies 24-39. For n = 32 the loop stops
        // after one step and this copies 16-31, so the tail is written here in either case.
        std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        // Two fixed-size copies cover 8 to 16 bytes by overlapping: for n = 11 they are bytes 0-7
        // and 3-10.
        std::uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else {
        // At most three bytes are left, and with n = 0 neither pointer is touched.
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

}  // namespace

PacketBuilder::PacketBuilder(const Key& key) : cipher_(key, 0) {}

PacketBuilder::PacketBuilder(const Key& key, std::uint64_t session_id, SharedCounter counter)
    : cipher_(key, nonce_prefix_of(session_id), std::move(counter)), session_id_(session_id) {}

// Key, prefix and session id change together: the prefix is derived from the id, and build_sealed
// writes both into the header.
void PacketBuilder::set_key_shared(const Key& key, std::uint64_t session_id, SharedCounter counter) noexcept {
    cipher_.rekey(key, nonce_prefix_of(session_id), std::move(counter));
    session_id_ = session_id;
}

// A failed allocation ends in kiv::fatal, with `what` naming the packet, so the callers use the
// pointer without a check.
std::uint8_t* PacketBuilder::reserve(std::size_t n, const char* what) {
    try {
        return packets_.reserve(n);
    } catch (const std::bad_alloc&) {
        kiv::fatal(fmt::format("out of memory while building {}", what));
    }
}

// The message goes out as given: the cipher is not used and no room is kept for a tag.
Bytes PacketBuilder::build_handshake(std::span<const std::uint8_t> message) {
    const std::size_t total = HEADER_SIZE + message.size();
    std::uint8_t* p = reserve(total, "a handshake packet");
    HeaderFields f;
    f.flags = FLAG_HANDSHAKE;
    f.payload_len = static_cast<std::uint16_t>(message.size());
    write_header(p, f);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!message.empty()) std::memcpy(p + HEADER_SIZE, message.data(), message.size());
    return packets_.take(total);
}

Bytes PacketBuilder::build(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Bytes> events,
                           std::uint8_t flags, CreditPlace place) {
    return build_sealed(stream_id, sequence, events, flags, 0, false, place);
}

Bytes PacketBuilder::build_subprotocol(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Bytes> events,
                                       std::uint8_t flags, std::uint16_t subprotocol_id, CreditPlace place) {
    return build_sealed(stream_id, sequence, events, flags, subprotocol_id, true, place);
}

Bytes PacketBuilder::build_views(std::uint64_t stream_id, std::uint64_t sequence,
                                 std::span<const std::span<const std::uint8_t>> events, std::uint8_t flags,
                                 std::uint16_t subprotocol_id, CreditPlace place) {
    return build_sealed(stream_id, sequence, events, flags, subprotocol_id, subprotocol_id != 0, place);
}

// The shared path of the three build forms: measure, reserve once, frame, write the header, seal,
// stamp the counter. `subprotocol` only picks the wording of the failure messages; the id goes
// into the header either way.
template <class Event>
Bytes PacketBuilder::build_sealed(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Event> events,
                                  std::uint8_t flags, std::uint16_t subprotocol_id, bool subprotocol,
                                  CreditPlace place) {
    if (events.size() > MAX_EVENTS_PER_PACKET) {
        if (subprotocol) {
            kiv::die(fmt::format("PacketBuilder::build_subprotocol called with {} events; MAX_EVENTS_PER_PACKET is {}",
                                 events.size(), MAX_EVENTS_PER_PACKET));
        }
        kiv::die(fmt::format("PacketBuilder::build called with {} events; MAX_EVENTS_PER_PACKET is {}. The batching "
                             "layer must split before calling build().",
                             events.size(), MAX_EVENTS_PER_PACKET));
    }
    // Each event costs a 4-byte length prefix plus its bytes: events of 3 and 10 bytes give 7 + 14
    // = 21, and an empty event still takes 4.
    std::size_t framed = 0;
    for (const Event& ev : events) {
        if (ev.size() > std::numeric_limits<std::uint32_t>::max()) {
            kiv::die("event length exceeds u32::MAX — cannot encode in 4-byte length prefix");
        }
        framed += 4 + ev.size();
    }
    const std::size_t total = HEADER_SIZE + framed + TAG_SIZE;
    std::uint8_t* p = reserve(total, "a packet");

    // Frames go straight behind the header's place and are sealed there.
    std::uint8_t* w = p + HEADER_SIZE;
    for (const Event& ev : events) {
        const std::size_t len = ev.size();
        // The prefixes lie inside the sealed range, so event lengths are encrypted along with the
        // event bytes.
        put_u32(w, static_cast<std::uint32_t>(len));
        copy_event(w + 4, ev.data(), len);
        w += 4 + len;
    }

    // The header as it will go out (counter still 0: it is not part of the associated data).
    HeaderFields f;
    f.flags = flags;
    f.subprotocol_id = subprotocol_id;
    f.nonce_prefix = cipher_.nonce_prefix();
    f.session_id = session_id_;
    f.stream_id = stream_id;
    f.sequence = sequence;
    f.place = place;
    f.payload_len = static_cast<std::uint16_t>(framed);
    f.event_count = static_cast<std::uint16_t>(events.size());
    // The associated data is taken from these written bytes, so the header must be complete first.
    // A covered field changed after sealing would no longer match the tag.
    write_header(p, f);
    const AssociatedData ad = associated_data(std::span<const std::uint8_t, HEADER_SIZE>(p, HEADER_SIZE));

    // Encrypts the frames where they lie and puts the tag right behind them; the result is the
    // counter used for this packet.
    auto ctr = cipher_.encrypt_detached(ad, std::span(p + HEADER_SIZE, framed),
                                        std::span<std::uint8_t, TAG_SIZE>(p + HEADER_SIZE + framed, TAG_SIZE));
    if (!ctr) {
        if (subprotocol) {
            kiv::die(fmt::format("BUG: ChaCha20-Poly1305 encryption failed (session={:016x}): {}", session_id_,
                                 ctr.error().display()));
        }
        kiv::die(fmt::format("BUG: ChaCha20-Poly1305 encryption failed (session={:016x}, payload_len={}): {}",
                             session_id_, framed, ctr.error().display()));
    }
    // The counter is known only once the encryption has returned it, hence this late write into
    // the header.
    put_u64(p + hdr::PACKET_COUNTER, *ctr);
    return packets_.take(total);
}

// ---- the thread caches ----------------------------------------------------------------

namespace {

// Ids only count up, so a new pool at a destroyed pool's address cannot pick up the old pool's
// cache entries, as an address used as the key would allow.
std::atomic<std::uint64_t> NEXT_POOL_ID{0};
// Pools destroyed so far in the process. A thread cache looks for entries of dead pools only when
// this moved since it last looked: a scan per loan would cost as much as the sessions the thread
// has touched (a fan-out to every peer would pay it once per peer).
std::atomic<std::uint64_t> POOLS_DROPPED{0};

// One pool's builders on one thread, used as a stack: the one returned last is lent first. The
// weak marker tells whether the pool still exists without keeping it alive.
struct LocalEntry {
    std::weak_ptr<const int> alive;
    std::vector<std::unique_ptr<PacketBuilder>> builders;
};

struct LocalBuilders {
    bool borrowed = false;
    std::uint64_t drops_seen = 0;
    std::unordered_map<std::uint64_t, LocalEntry> entries;  // by pool id

    void purge_dead() {
        const std::uint64_t drops = POOLS_DROPPED.load(std::memory_order_acquire);
        if (drops == drops_seen) return;
        // The value noted is the one read before the scan, so a pool destroyed during the scan
        // moves the count past it and causes another scan next time.
        drops_seen = drops;
        std::erase_if(entries, [](const auto& e) { return e.second.alive.expired(); });
    }
    LocalEntry& entry_for(std::uint64_t id, const std::shared_ptr<const int>& alive) {
        auto [it, fresh] = entries.try_emplace(id);
        if (fresh) it->second.alive = alive;
        return it->second;
    }
};

// When a thread ends, the builders in its cache are destroyed with it and do not return to the
// shared queue; get replaces them by making new ones.
thread_local LocalBuilders LOCAL_BUILDERS;

// Exclusive use of this thread's cache for one operation.
class Borrow {
public:
    Borrow() {
        // A nested borrow could change the map or a vector while the outer operation still holds a
        // reference into it.
        if (LOCAL_BUILDERS.borrowed) kiv::die("BUG: thread-local builder cache borrowed twice");
        LOCAL_BUILDERS.borrowed = true;
    }
    // This also runs when an exception leaves the scope, so a failed allocation does not leave the
    // cache marked as borrowed.
    ~Borrow() { LOCAL_BUILDERS.borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    LocalBuilders* operator->() const noexcept { return &LOCAL_BUILDERS; }
};

}  // namespace

// The shared queue of the pool's builders, never holding more than the pool size.
struct ThreadLocalPool::Shared {
    explicit Shared(std::size_t cap) : q(cap) {}

    bool push(std::unique_ptr<PacketBuilder>& b) noexcept { return q.try_push(b); }
    std::size_t pop(std::unique_ptr<PacketBuilder>* out, std::size_t max) noexcept { return q.try_pop_bulk(out, max); }

    BoundedQueue<std::unique_ptr<PacketBuilder>> q;
};

// ---- ThreadLocalPool ------------------------------------------------------------------

ThreadLocalPool::ThreadLocalPool(std::size_t pool_size, const Key& send_key, std::uint64_t session_id,
                                 SharedCounter counter)
    : send_key_(send_key), session_id_(session_id), pool_size_(pool_size), counter_(std::move(counter)) {
    if (pool_size == 0) kiv::die("BUG: ThreadLocalPool created with pool size 0");
    shared_ = std::make_unique<Shared>(pool_size);
    // The queue starts full, so a builder that get makes later can enter it only after others have
    // been taken out.
    for (std::size_t i = 0; i < pool_size; ++i) {
        auto b = make_builder();
        shared_->push(b);
    }
    // Only uniqueness matters here, so relaxed order is enough.
    id_ = NEXT_POOL_ID.fetch_add(1, std::memory_order_relaxed);
    // The value is never read; only the lifetime of the object counts.
    alive_ = std::make_shared<const int>(0);
}

ThreadLocalPool::~ThreadLocalPool() {
    // The marker dies before the count moves, so a cache that sees the count sees the death.
    alive_.reset();
    // Builders of this pool that threads still cache are freed later, when each thread next calls
    // get or give_back on some pool, or ends.
    POOLS_DROPPED.fetch_add(1, std::memory_order_release);
}

std::unique_ptr<PacketBuilder> ThreadLocalPool::make_builder() const {
    return std::make_unique<PacketBuilder>(send_key_, session_id_, counter_);
}

// The session id alone decides: a builder with the same id is taken to hold the current key, so a
// new key has to come with a new id.
void ThreadLocalPool::adopt(PacketBuilder& b) const noexcept {
    if (b.session_id() != session_id_) b.set_key_shared(send_key_, session_id_, counter_);
}

ThreadLocalPooledBuilder ThreadLocalPool::get() {
    std::unique_ptr<PacketBuilder> b;
    {
        // The borrow ends with this block, before a new builder is made below.
        Borrow cache;
        cache->purge_dead();
        LocalEntry& e = cache->entry_for(id_, alive_);
        if (e.builders.empty()) {
            std::unique_ptr<PacketBuilder> batch[LOCAL_BATCH];
            // Other threads may empty the queue between size() and pop, so `got` can be less than
            // `want`, even 0. The cap keeps the pop within the batch array.
            std::size_t want = std::min(shared_->q.size(), LOCAL_BATCH);
            std::size_t got = want == 0 ? 0 : shared_->pop(batch, want);
            for (std::size_t i = 0; i < got; ++i) e.builders.push_back(std::move(batch[i]));
        }
        if (!e.builders.empty()) {
            b = std::move(e.builders.back());
            e.builders.pop_back();
            // A builder may have waited in the cache or the queue since before a session change,
            // so it is checked on the way out too.
            adopt(*b);
        }
    }
    // get does not wait for a return: the pool size limits the queue, not how many builders are on
    // loan.
    if (!b) b = make_builder();
    // The loan keeps a plain pointer to this pool, so the pool must outlive it.
    return ThreadLocalPooledBuilder(this, std::move(b));
}

void ThreadLocalPool::give_back(std::unique_ptr<PacketBuilder> b) noexcept {
    if (!b) return;
    adopt(*b);
    try {
        Borrow cache;
        cache->purge_dead();
        LocalEntry& e = cache->entry_for(id_, alive_);
        if (e.builders.size() < LOCAL_CAPACITY) {
            e.builders.push_back(std::move(b));
            return;
        }
    } catch (const std::bad_alloc&) {
        // No room to cache it: try the shared queue below, else let it go.
    }
    // b is still set when the cache was full or an allocation failed, since push_back allocates
    // before it moves the builder.
    if (b) shared_->push(b);  // a builder that finds the queue full is dropped
}

std::size_t ThreadLocalPool::shared_len() const noexcept { return shared_->q.size(); }

std::size_t ThreadLocalPool::cached_on_this_thread() const {
    Borrow cache;
    // A lookup rather than entry_for, so that asking does not create an entry.
    const auto it = cache->entries.find(id_);
    return it == cache->entries.end() || it->second.alive.expired() ? 0 : it->second.builders.size();
}

// ---- ThreadLocalPooledBuilder ---------------------------------------------------------

ThreadLocalPooledBuilder& ThreadLocalPooledBuilder::operator=(ThreadLocalPooledBuilder&& o) noexcept {
    if (this != &o) {
        // The builder held so far goes back to its own pool before pool_ changes; otherwise the
        // assignment to b_ would destroy it.
        give_back();
        pool_ = o.pool_;
        b_ = std::move(o.b_);
    }
    return *this;
}

void ThreadLocalPooledBuilder::give_back() noexcept {
    // The move leaves b_ null, so a second call does nothing.
    if (b_) pool_->give_back(std::move(b_));
}

PacketBuilder& ThreadLocalPooledBuilder::builder() {
    // b_ is null after a move or a give_back, and the build calls below all pass through this
    // check.
    if (!b_) kiv::die("BUG: PooledBuilder used after drop");
    return *b_;
}

Bytes ThreadLocalPooledBuilder::build(std::uint64_t stream_id, std::uint64_t sequence, std::span<const Bytes> events,
                                      std::uint8_t flags, CreditPlace place) {
    return builder().build(stream_id, sequence, events, flags, place);
}

Bytes ThreadLocalPooledBuilder::build_views(std::uint64_t stream_id, std::uint64_t sequence,
                                            std::span<const std::span<const std::uint8_t>> events, std::uint8_t flags,
                                            std::uint16_t subprotocol_id, CreditPlace place) {
    return builder().build_views(stream_id, sequence, events, flags, subprotocol_id, place);
}

Bytes ThreadLocalPooledBuilder::build_subprotocol(std::uint64_t stream_id, std::uint64_t sequence,
                                                  std::span<const Bytes> events, std::uint8_t flags,
                                                  std::uint16_t subprotocol_id, CreditPlace place) {
    return builder().build_subprotocol(stream_id, sequence, events, flags, subprotocol_id, place);
}

}  // namespace kiv::transport
