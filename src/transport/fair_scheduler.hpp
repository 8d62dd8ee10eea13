#pragma once
// The router's packet queues: one urgent (priority) queue and one queue per registered stream, each
// bounded at the same capacity, drained urgent-first and then in weighted round-robin: per round a
// stream of weight w may send quantum × w packets.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "transport/address.hpp"
#include "util/bounded_queue.hpp"
#include "util/bytes.hpp"
#include "util/rw_spin_lock.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {

struct QueuedPacket {
    Bytes bytes;
    SocketAddr to;
};

struct StreamQueue {
    // Nothing is allocated for the queue's places until packets arrive: a node registers one queue
    // per stream it opens.
    StreamQueue(std::size_t capacity, std::uint64_t w) : queue(capacity, 0), weight(w) {}
    BoundedQueue<QueuedPacket> queue;
    std::atomic<std::uint64_t> sent{0};  // packets taken in the current round
    std::atomic<std::uint64_t> weight;   // at least 1
};

class FairScheduler {
public:
    static constexpr std::uint64_t CLEANUP_EVERY = 1024;  // passes

    // A capacity of 0 is a broken invariant: it stops the process.
    FairScheduler(std::uint64_t quantum, std::uint64_t queue_capacity);
    FairScheduler(const FairScheduler&) = delete;
    FairScheduler& operator=(const FairScheduler&) = delete;

    // Creates the stream's queue with weight max(weight, 1), or sets the weight of an existing one.
    // The caller may keep the queue; one that nobody else holds is dropped once it is empty.
    std::shared_ptr<StreamQueue> register_stream(std::uint64_t stream_id, std::uint64_t weight);

    // Queue a packet and wake the router. False (the packet dropped) when the queue is full or, for a
    // stream, when the stream is not registered. Never blocks.
    bool enqueue_priority(QueuedPacket packet);
    bool enqueue(std::uint64_t stream_id, QueuedPacket packet);

    // Returns when a packet was queued (at once if one was queued since the last wait).
    rt::Task<void> wait();
    // As wait(), for at most `d`: false when nothing was queued meanwhile.
    rt::Task<bool> wait_for(std::chrono::nanoseconds d);
    // Wakes a wait as a queued packet would (the router's stop uses it).
    void wake() { notify_.notify_one(); }

    // Counts one router pass; on every CLEANUP_EVERY-th it cleans up. Returns true when it did.
    bool begin_pass();
    // Removes the empty queues that only the scheduler holds.
    void clean_up();
    // The packet to send next: urgent ones first, then the streams in weighted round-robin.
    std::optional<QueuedPacket> next_packet();

    std::size_t stream_count() const { return streams_.size(); }
    // The weight of a registered stream's queue; none when it has no queue.
    std::optional<std::uint64_t> weight_of(std::uint64_t stream_id) const {
        std::optional<std::uint64_t> w;
        streams_.read(stream_id, [&](const std::shared_ptr<StreamQueue>& q) { w = q->weight.load(std::memory_order_relaxed); });
        return w;
    }
    std::uint64_t quantum() const noexcept { return quantum_; }
    std::uint64_t queue_capacity() const noexcept { return capacity_; }
    std::uint64_t iterations() const noexcept { return iterations_.load(std::memory_order_relaxed); }
    std::uint64_t round_robin() const noexcept { return round_robin_.load(std::memory_order_relaxed); }

private:
    std::optional<QueuedPacket> take(StreamQueue& q);

    ShardedMap<std::uint64_t, std::shared_ptr<StreamQueue>, std::hash<std::uint64_t>, 16, RwSpinLock> streams_;
    const std::uint64_t quantum_;
    const std::uint64_t capacity_;
    BoundedQueue<QueuedPacket> priority_;
    std::atomic<std::uint64_t> round_robin_{0};
    std::atomic<std::uint64_t> iterations_{0};
    rt::Notify notify_;
};

}  // namespace kiv::transport
