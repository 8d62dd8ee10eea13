#include "mesh/inbound.hpp"

#include <algorithm>
#include <charconv>

#include "transport/packet.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh {
namespace {

constexpr std::size_t kReserveCap = 1000;
// Chunks a queue keeps for writing again once their packets are taken.
constexpr std::size_t kSpareChunks = 2;

// "{sequence}:{index}" without a formatting pass per event.
std::string event_id(std::uint64_t sequence, std::size_t index) {
    char buf[48];
    char* end = std::to_chars(buf, buf + 24, sequence).ptr;
    *end++ = ':';
    end = std::to_chars(end, buf + sizeof buf, index).ptr;
    return std::string(buf, end);
}

// A packet a poll has taken whole: its bytes join the stream's receive total, which goes back to
// the sender in a grant. A stream its session no longer holds gets none: the id's next stream, if
// any, has counts of its own.
void return_credit(InboundPacket& p, GrantBatch& grants) {
    const transport::StreamState& s = *p.stream;
    const std::uint64_t consumed = s.rx_consumed.fetch_add(p.credit, std::memory_order_relaxed) + p.credit;
    s.rx_limit.fetch_add(p.credit, std::memory_order_relaxed);
    if (s.attached()) grants.add(std::move(p.session), std::move(p.stream), p.stream_id, consumed);
}

}  // namespace

InboundBudget::InboundBudget(std::uint64_t cap, std::uint16_t num_shards) noexcept
    : cap_(cap),
      share_(std::max(cap / std::max<std::uint64_t>(num_shards, 1), std::min(cap, MIN_SHARE_BYTES))),
      chunks_(std::make_shared<ArenaMeter>(0)) {}

std::uint64_t InboundBudget::records() const noexcept {
    const std::uint64_t queued = records_queued_.load(std::memory_order_relaxed);
    const std::uint64_t taken = records_taken_.load(std::memory_order_relaxed);
    return (queued > taken ? queued - taken : 0) * RECORD_BYTES;
}

std::uint64_t InboundBudget::held() const noexcept { return chunks_->load(std::memory_order_relaxed) + records(); }

InboundQueue::InboundQueue(std::shared_ptr<InboundBudget> budget, std::optional<GrantRoute> route)
    : queue_(0),
      producer_(queue_),
      budget_(std::move(budget)),
      route_(std::move(route)),
      arena_(InboundBudget::CHUNK_BYTES, kSpareChunks, budget_ ? budget_->chunks_ : nullptr) {}

std::uint8_t* InboundQueue::reserve(std::size_t n) {
    if (!budget_) return arena_.reserve(n);
    const std::uint64_t cost = n + InboundBudget::RECORD_BYTES;
    const std::uint64_t taken = bytes_taken_.load(std::memory_order_relaxed);
    const std::uint64_t held = bytes_queued_ > taken ? bytes_queued_ - taken : 0;
    if (held + cost > budget_->share_) return nullptr;
    // The records, this packet's included, come out of the cap first; chunks get what is left.
    const std::uint64_t records = budget_->records() + InboundBudget::RECORD_BYTES;
    if (records > budget_->cap_) return nullptr;
    return arena_.reserve_within(n, budget_->cap_ - records);
}

void InboundQueue::push(InboundPacket packet, std::uint16_t events) {
    packet.left = events;
    packet.next = 0;
    packet.offset = 0;
    bytes_queued_ += packet.frames.size() + InboundBudget::RECORD_BYTES;
    if (budget_) {
        // The receive task is the only writer: a plain increment, no read-modify-write.
        budget_->records_queued_.store(budget_->records_queued_.load(std::memory_order_relaxed) + 1,
                                       std::memory_order_relaxed);
    }
    if (packet.stream) packet.stream->rx_queued_events.fetch_add(events, std::memory_order_relaxed);
    // Counted before it can be taken, so the count never drops below what is queued.
    waiting_.fetch_add(events, std::memory_order_release);
    queue_.enqueue(producer_, std::move(packet));
}

void InboundQueue::push(Bytes frames, std::uint16_t count, std::uint64_t sequence, std::uint16_t shard) {
    const auto events =
        static_cast<std::uint16_t>(transport::EventFrame::for_each(frames.span(), count, [](std::size_t, std::uint32_t) {}));
    if (events == 0) return;
    InboundPacket p;
    p.frames = std::move(frames);
    p.sequence = sequence;
    p.shard = shard;
    push(std::move(p), events);
}

bool InboundQueue::take(std::size_t limit, std::vector<StoredEvent>& out) {
    if (limit == 0 || size_approx() == 0) return size_approx() > 0;
    // Sized by what waits, not by the limit: a poll that takes one packet's events should not get
    // (and give back) a heap block sized for a thousand.
    out.reserve(out.size() + std::min({limit, kReserveCap, size_approx()}));
    std::lock_guard lk(take_mu_);
    std::optional<GrantBatch> grants;  // made with the poll's first grant
    std::size_t taken = 0;
    std::uint64_t bytes_done = 0, records_done = 0;
    while (taken < limit) {
        if (!front_) {
            InboundPacket p;
            if (!queue_.try_dequeue_from_producer(producer_, p)) break;
            front_.emplace(std::move(p));
        }
        InboundPacket& p = *front_;
        const std::uint8_t* base = p.frames.data();
        const std::uint16_t left_before = p.left;
        for (; p.left > 0 && taken < limit; --p.left, ++p.next, ++taken) {
            const std::uint32_t len = transport::get_u32(base + p.offset);
            out.push_back(StoredEvent{event_id(p.sequence, p.next), p.frames.slice(p.offset + 4, len), p.sequence, p.shard});
            p.offset += 4 + len;
        }
        if (p.stream) p.stream->rx_taken_events.fetch_add(left_before - p.left, std::memory_order_release);
        if (p.left > 0) break;
        bytes_done += p.frames.size() + InboundBudget::RECORD_BYTES;
        ++records_done;
        if (p.credit > 0 && p.stream && p.session && route_) {
            if (!grants) grants.emplace(*route_);
            return_credit(p, *grants);
        }
        front_.reset();
    }
    if (records_done > 0) {
        bytes_taken_.fetch_add(bytes_done, std::memory_order_relaxed);
        if (budget_) budget_->records_taken_.fetch_add(records_done, std::memory_order_relaxed);
    }
    return waiting_.fetch_sub(taken, std::memory_order_acq_rel) > taken;
}

}  // namespace kiv::mesh
