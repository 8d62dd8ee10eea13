#pragma once
// The per-shard queues of received stream data that hosts drain with poll_shard. Only the node's
// receive task pushes (one packet at a time, possibly from different worker threads in turn), so
// one explicit producer token keeps the queue in arrival order; any thread may pop.
#include <concurrentqueue.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "event/event.hpp"
#include "util/sharded_map.hpp"

namespace kiv::mesh {

class InboundQueue {
public:
    InboundQueue() : producer_(queue_) {}
    InboundQueue(const InboundQueue&) = delete;
    InboundQueue& operator=(const InboundQueue&) = delete;

    // Receive task only.
    void push(StoredEvent ev) { queue_.enqueue(producer_, std::move(ev)); }
    // One packet's events in one step.
    template <class It>
    void push_bulk(It first, std::size_t n) {
        queue_.enqueue_bulk(producer_, first, n);
    }
    bool try_pop(StoredEvent& out) { return queue_.try_dequeue_from_producer(producer_, out); }
    // Up to `max` events into [first, first + max); how many came.
    template <class It>
    std::size_t pop_bulk(It first, std::size_t max) {
        return queue_.try_dequeue_bulk_from_producer(producer_, first, max);
    }
    std::size_t size_approx() const { return queue_.size_approx(); }

private:
    moodycamel::ConcurrentQueue<StoredEvent> queue_;
    moodycamel::ProducerToken producer_;
};

using InboundMap = ShardedMap<std::uint16_t, std::shared_ptr<InboundQueue>>;

}  // namespace kiv::mesh
