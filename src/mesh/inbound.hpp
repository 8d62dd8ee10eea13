#pragma once
// The per-shard queues of received stream data that hosts drain with poll_shard. The receive task
// queues each packet whole (its decrypted frames, shared, uncopied); a poll makes the StoredEvents
// as it takes them, so an event costs one slice and its id text and is moved nowhere. Only the
// node's receive task pushes (one packet at a time, possibly from different worker threads in
// turn), so one explicit producer token keeps the queue in arrival order; polls take one after
// another and never hold up the receive task.
//
// What a host has taken is what returns send credit: a packet on a stream with a window enters the
// stream's report (the furthest place its sender's window named, transport/send_loss) and its
// receive total when a poll takes its last event, not when it arrives, so a host that stops polling
// stops its senders after about a window. A packet without events (a sender's probe) is queued in
// its place too and taken when a poll reaches it, so its grant covers everything its sender charged
// before it. The poll hands the streams whose reports rose to the node's grant outbox, which sends
// the grants from the runtime, or at once when a sender may be waiting (mesh/grant_outbox).
//
// Taking is all or nothing per event and per packet: an event that cannot be handed out (no
// memory) stays queued, and a packet's total is raised once, when its last event has been handed
// out.
//
// Memory is bounded whatever peers send. Each queue decrypts into chunks of its own, so a queue
// nobody polls holds only its own packets, back to back. All queues of a node together hold at
// most the node's cap (MeshNodeConfig::inbound_cap_bytes, 64 MiB by default) of chunks and packet
// records, and each queue at most its share, the cap divided by the number of shards (at least
// 1 MiB, never more than the cap), so a shard no host polls cannot starve the others. A packet that
// would pass either is dropped on arrival, whatever its stream's window, and its events are counted
// on the stream (rx_dropped_events). Slices a C++ caller keeps after a poll count against the cap
// until released; the C and Python entries copy what they hand out.
#include <concurrentqueue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "event/event.hpp"
#include "transport/packet.hpp"
#include "util/byte_arena.hpp"
#include "util/bytes.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {
class KivSession;
class StreamState;
}  // namespace kiv::transport

namespace kiv::mesh {

class GrantOutbox;

// One packet's stream data: its frames (a u32 length, then the event, repeated) and the part of it
// no poll has taken yet.
struct InboundPacket {
    Bytes frames;
    // The stream it came on (counts of its events waiting, taken and dropped), and with `credit`
    // the session its grant goes out on.
    std::shared_ptr<const transport::StreamState> stream;
    std::shared_ptr<transport::KivSession> session;
    std::uint64_t stream_id = 0;
    std::uint64_t sequence = 0;
    std::uint32_t credit = 0;  // bytes the taking of the packet returns to its sender; 0: none
    transport::CreditPlace place;  // where its sender charged it, as it named it
    bool probe = false;        // a packet without events, queued for its grant
    std::uint32_t offset = 0;  // of the next frame
    std::uint16_t next = 0;    // the next event's index in the packet
    std::uint16_t left = 0;    // events not taken yet
    std::uint16_t shard = 0;
};

// What a node's queues may hold and hold now (see the top of this file).
class InboundBudget {
public:
    // The chunk size of a queue's memory, and the least share of the cap a queue gets.
    static constexpr std::size_t CHUNK_BYTES = 64 * 1024;
    static constexpr std::uint64_t MIN_SHARE_BYTES = std::uint64_t{1} << 20;
    // What a queued packet costs beyond its bytes: its record in the queue.
    static constexpr std::uint64_t RECORD_BYTES = sizeof(InboundPacket) + 32;

    InboundBudget(std::uint64_t cap, std::uint16_t num_shards) noexcept;

    std::uint64_t cap() const noexcept { return cap_; }
    std::uint64_t share() const noexcept { return share_; }
    // Chunks alive and packet records queued, in bytes.
    std::uint64_t held() const noexcept;

private:
    friend class InboundQueue;
    std::uint64_t records() const noexcept;

    const std::uint64_t cap_;
    const std::uint64_t share_;
    const std::shared_ptr<ArenaMeter> chunks_;
    // Records queued (by the receive task) and taken (by polls): two writers that never share a line.
    alignas(64) std::atomic<std::uint64_t> records_queued_{0};
    alignas(64) std::atomic<std::uint64_t> records_taken_{0};
};

class InboundQueue {
public:
    // Without a budget the queue holds whatever comes, and without an outbox its polls send no grants.
    explicit InboundQueue(std::shared_ptr<InboundBudget> budget = {}, std::shared_ptr<GrantOutbox> grants = {});
    InboundQueue(const InboundQueue&) = delete;
    InboundQueue& operator=(const InboundQueue&) = delete;

    // ---- the receive task only ----
    // Room in the queue's own memory for a packet of `n` plaintext bytes, or null when keeping it
    // would take the queue past its share or the node past its cap: the packet is to be dropped.
    std::uint8_t* reserve(std::size_t n);
    // The first `n` bytes of the room reserved last, as the packet's frames.
    Bytes take_reserved(std::size_t n) noexcept { return arena_.take(n); }
    // Queues a packet with `events` complete frames (as EventFrame counts them; none only for a
    // probe).
    void push(InboundPacket packet, std::uint16_t events);
    // A packet of no stream, which no poll answers with a grant: its complete frames, at most `count`.
    void push(Bytes frames, std::uint16_t count, std::uint64_t sequence, std::uint16_t shard);

    // Takes up to `limit` events in arrival order onto the end of `out`, reserving room for those
    // waiting (at most 1000) once there is one to take, and the probes that come before the next
    // event; true when events remain. A packet whose last event is taken (a probe, once reached)
    // raises its stream's receive total. Throws bad_alloc only when it could take nothing.
    bool take(std::size_t limit, std::vector<StoredEvent>& out);
    // Events waiting (approximate while the receive task pushes).
    std::size_t size_approx() const noexcept { return waiting_.load(std::memory_order_acquire); }
    // Packets queued and not yet taken whole, probes included (approximate while polls take).
    std::size_t packets_approx() const noexcept { return packets_.load(std::memory_order_acquire); }

private:
    // What one poll took, settled whether or not it ends early.
    struct Taken {
        std::size_t events = 0;
        std::uint64_t records = 0;
        std::uint64_t bytes = 0;  // packets' bytes and records
        bool handed = false;      // streams handed to the outbox
        bool urgent = false;      // ... one of whose senders may be waiting
        bool prompt = false;      // ... one of whose senders may soon be waiting
    };
    void take_locked(std::size_t limit, std::vector<StoredEvent>& out, Taken& t);
    // A packet whose last event was handed out (or a probe reached). Never throws.
    void complete(InboundPacket& p, Taken& t) noexcept;
    bool settle(const Taken& t) noexcept;

    moodycamel::ConcurrentQueue<InboundPacket> queue_;
    moodycamel::ProducerToken producer_;
    std::atomic<std::size_t> waiting_{0};  // events
    std::atomic<std::size_t> packets_{0};  // records queued and not taken whole: lets an empty poll end without a lock
    const std::shared_ptr<InboundBudget> budget_;
    const std::shared_ptr<GrantOutbox> grants_;
    ByteArena arena_;                // written by the receive task only
    std::uint64_t bytes_queued_ = 0;  // receive task only: packets' bytes and records, ever
    std::atomic<std::uint64_t> bytes_taken_{0};  // polls: the same for packets taken whole
    std::mutex take_mu_;
    std::optional<InboundPacket> front_;  // a packet a poll took only part of
};

// The queues of a node by shard, created on the first packet for a shard and never removed, and
// what they may hold.
class InboundMap : public ShardedMap<std::uint16_t, std::shared_ptr<InboundQueue>> {
public:
    InboundMap(std::uint64_t cap, std::uint16_t num_shards)
        : budget(std::make_shared<InboundBudget>(cap, num_shards)) {}
    const std::shared_ptr<InboundBudget> budget;
};

}  // namespace kiv::mesh
