#pragma once
// The per-shard queues of received stream data that hosts drain with poll_shard. The receive task
// queues each packet whole (its decrypted frames, shared, uncopied); a poll makes the StoredEvents
// as it takes them, so an event costs one slice and its id text and is moved nowhere. Only the
// node's receive task pushes (one packet at a time, possibly from different worker threads in
// turn), so one explicit producer token keeps the queue in arrival order; polls take one after
// another and never hold up the receive task.
#include <concurrentqueue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "event/event.hpp"
#include "util/bytes.hpp"
#include "util/sharded_map.hpp"

namespace kiv::mesh {

// One packet's stream data: its frames (a u32 length, then the event, repeated) and the part of it
// no poll has taken yet.
struct InboundPacket {
    Bytes frames;
    std::uint64_t sequence = 0;
    std::uint32_t offset = 0;  // of the next frame
    std::uint16_t next = 0;    // the next event's index in the packet
    std::uint16_t left = 0;    // events not taken yet
    std::uint16_t shard = 0;
};

class InboundQueue {
public:
    InboundQueue() : queue_(0), producer_(queue_) {}
    InboundQueue(const InboundQueue&) = delete;
    InboundQueue& operator=(const InboundQueue&) = delete;

    // Receive task only. The events of the packet are its complete frames, at most `count` of
    // them, as EventFrame::read_events reads them; a packet without any is not queued.
    void push(Bytes frames, std::uint16_t count, std::uint64_t sequence, std::uint16_t shard);
    // Takes up to `limit` events in arrival order onto the end of `out`, reserving room for those
    // waiting (at most 1000) once there is one to take; true when events remain.
    bool take(std::size_t limit, std::vector<StoredEvent>& out);
    // Events waiting (approximate while the receive task pushes).
    std::size_t size_approx() const noexcept { return waiting_.load(std::memory_order_acquire); }

private:
    moodycamel::ConcurrentQueue<InboundPacket> queue_;
    moodycamel::ProducerToken producer_;
    std::atomic<std::size_t> waiting_{0};  // lets an empty poll end without a lock
    std::mutex take_mu_;
    std::optional<InboundPacket> front_;  // a packet a poll took only part of
};

using InboundMap = ShardedMap<std::uint16_t, std::shared_ptr<InboundQueue>>;

}  // namespace kiv::mesh
