/*
 * Producers push packets into a priority queue or a stream's own queue and signal notify_, on
 * which the router waits. To pick a packet, next_packet scans a snapshot of the streams, starting
 * where round_robin_ points and skipping those that have used their share. Each packet taken from
 * a stream raises its sent count and moves the starting point. When the scan finds nothing, the
 * counts go back to zero and a second scan begins a new round.
 */
#include "transport/fair_scheduler.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "util/fatal.hpp"

namespace kiv::transport {

namespace {

std::uint64_t checked_capacity(std::uint64_t c) {
    if (c == 0) kiv::die("capacity must be non-zero");
    return c;
}

// Packets a stream may take per round; a product that overflows is no limit.
std::uint64_t round_limit(std::uint64_t quantum, std::uint64_t weight) {
    std::uint64_t limit = 0;
    // Quantum 4 and weight 3 give 12. A quantum of 0 gives 0, so the first scan in next_packet
    // skips every stream and the second one serves them.
    if (__builtin_mul_overflow(quantum, std::max<std::uint64_t>(weight, 1), &limit)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return limit;
}

}  // namespace

// Members are initialised in declaration order, so the capacity is checked before priority_ is
// built with it.
FairScheduler::FairScheduler(std::uint64_t quantum, std::uint64_t queue_capacity)
    : quantum_(quantum), capacity_(checked_capacity(queue_capacity)), priority_(capacity_) {}

std::shared_ptr<StreamQueue> FairScheduler::register_stream(std::uint64_t stream_id, std::uint64_t weight) {
    const std::uint64_t w = std::max<std::uint64_t>(weight, 1);
    bool created = false;
    return streams_.with_or_emplace(
        stream_id,
        [&](std::shared_ptr<StreamQueue>& q) {
            // The sent count is kept, so a lower weight can end the stream's share in mid-round.
            if (!created) q->weight.store(w, std::memory_order_relaxed);
            return q;
        },
        [&] {
            created = true;
            return std::make_tuple(std::make_shared<StreamQueue>(capacity_, w));
        });
}

bool FairScheduler::enqueue_priority(QueuedPacket packet) {
    if (!priority_.try_push(packet)) return false;
    notify_.notify_one();
    return true;
}

bool FairScheduler::enqueue(std::uint64_t stream_id, QueuedPacket packet) {
    bool queued = false;
    streams_.read(stream_id, [&](const std::shared_ptr<StreamQueue>& q) { queued = q->queue.try_push(packet); });
    if (queued) notify_.notify_one();
    return queued;
}

rt::Task<void> FairScheduler::wait() { co_await notify_.notified(); }

rt::Task<bool> FairScheduler::wait_for(std::chrono::nanoseconds d) { co_return co_await notify_.notified_for(d); }

bool FairScheduler::begin_pass() {
    const std::uint64_t i = iterations_.fetch_add(1, std::memory_order_relaxed) + 1;
    // The count starts at 1, so clean-ups fall on passes 1023, 2047 and so on.
    if (i % CLEANUP_EVERY != CLEANUP_EVERY - 1) return false;
    clean_up();
    return true;
}

void FairScheduler::clean_up() {
    streams_.erase_if([](const std::uint64_t&, const std::shared_ptr<StreamQueue>& q) {
        // A count of 1 is the map's own reference; a snapshot held by next_packet also raises it.
        return q.use_count() == 1 && q->queue.empty();
    });
}

std::optional<QueuedPacket> FairScheduler::take(StreamQueue& q) {
    auto p = q.queue.try_pop();
    if (p) {
        q.sent.fetch_add(1, std::memory_order_relaxed);
        round_robin_.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

std::optional<QueuedPacket> FairScheduler::next_packet() {
    if (auto p = priority_.try_pop()) return p;
    // The copied pointers keep each queue alive during the scan, even if clean_up erases it from
    // the map.
    std::vector<std::shared_ptr<StreamQueue>> qs;
    streams_.for_each([&](const std::uint64_t&, const std::shared_ptr<StreamQueue>& q) { qs.push_back(q); });
    if (qs.empty()) return std::nullopt;
    const std::size_t n = qs.size();
    std::size_t start = round_robin_.load(std::memory_order_relaxed) % n;
    for (std::size_t k = 0; k < n; ++k) {
        StreamQueue& q = *qs[(start + k) % n];
        // With quantum 2, weights 1 and 2 and both queues full, streams A and B go out as A B A B
        // B B before the reset.
        if (q.sent.load(std::memory_order_relaxed) >= round_limit(quantum_, q.weight.load(std::memory_order_relaxed)) ||
            q.queue.empty()) {
            continue;
        }
        if (auto p = take(q)) return p;
    }
    // Every stream has used its share or has nothing: a new round.
    for (auto& q : qs) q->sent.store(0, std::memory_order_relaxed);
    start = round_robin_.load(std::memory_order_relaxed) % n;
    for (std::size_t k = 0; k < n; ++k) {
        if (auto p = take(*qs[(start + k) % n])) return p;
    }
    return std::nullopt;
}

}  // namespace kiv::transport
