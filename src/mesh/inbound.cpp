#include "mesh/inbound.hpp"

#include <algorithm>
#include <charconv>

#include "mesh/grant_outbox.hpp"
#include "transport/packet.hpp"
#include "transport/send_loss.hpp"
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

InboundQueue::InboundQueue(std::shared_ptr<InboundBudget> budget, std::shared_ptr<GrantOutbox> grants)
    : queue_(0),
      producer_(queue_),
      budget_(std::move(budget)),
      grants_(std::move(grants)),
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
    // Counted before it can be taken, so the counts never drop below what is queued.
    waiting_.fetch_add(events, std::memory_order_release);
    packets_.fetch_add(1, std::memory_order_release);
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
    if (limit == 0 || packets_.load(std::memory_order_acquire) == 0) return size_approx() > 0;
    // Sized by what waits, not by the limit: a poll that takes one packet's events should not get
    // (and give back) a heap block sized for a thousand.
    out.reserve(out.size() + std::min({limit, kReserveCap, size_approx()}));
    std::lock_guard lk(take_mu_);
    Taken t;
    try {
        take_locked(limit, out, t);
    } catch (...) {
        // The event that found no room stays queued; what was taken before it is handed out.
        const bool more = settle(t);
        if (t.events == 0) throw;
        return more;
    }
    return settle(t);
}

void InboundQueue::take_locked(std::size_t limit, std::vector<StoredEvent>& out, Taken& t) {
    for (;;) {
        if (!front_) {
            InboundPacket p;
            if (!queue_.try_dequeue_from_producer(producer_, p)) return;
            front_.emplace(std::move(p));
        }
        InboundPacket& p = *front_;
        if (p.left > 0 && t.events == limit) return;  // probes right behind the last event still go
        const std::uint8_t* base = p.frames.data();
        const std::uint16_t left_before = p.left;
        const auto count_taken = [&] {
            if (p.stream) p.stream->rx_taken_events.fetch_add(left_before - p.left, std::memory_order_release);
        };
        try {
            // The counts move only once an event is in `out`.
            for (; p.left > 0 && t.events < limit; --p.left, ++p.next, ++t.events) {
                const std::uint32_t len = transport::get_u32(base + p.offset);
                out.push_back(StoredEvent{event_id(p.sequence, p.next), p.frames.slice(p.offset + 4, len), p.sequence, p.shard});
                p.offset += 4 + len;
            }
        } catch (...) {
            count_taken();
            throw;
        }
        count_taken();
        if (p.left > 0) return;
        complete(p, t);
        front_.reset();
    }
}

void InboundQueue::complete(InboundPacket& p, Taken& t) noexcept {
    t.bytes += p.frames.size() + InboundBudget::RECORD_BYTES;
    ++t.records;
    if (p.credit == 0 || !p.stream || !p.session || !grants_) return;
    // Its place joins the stream's report, and its bytes the receive total, which go back to the
    // sender in a grant. A stream its session no longer holds gets none: the id's next stream, if
    // any, has counts of its own.
    const transport::StreamState& s = *p.stream;
    if (p.probe) t.urgent = true;  // its sender is held up
    // The place first: an outbox that sees the total risen sees the place too, and never reports a
    // packet that named its place in a running total.
    const transport::StreamState::Ahead ahead = s.note_taken(p.place);
    const std::uint64_t consumed = s.rx_consumed.fetch_add(p.credit, std::memory_order_acq_rel) + p.credit;
    s.rx_limit.fetch_add(p.credit, std::memory_order_relaxed);
    if (!s.attached()) return;
    // A sixteenth of the window taken and not yet granted: its sender may be about to wait (a fast
    // stream's window is a few packets, and each one held back is one fewer in flight). The window is
    // this end's (the default where it has none), but the sender's may be smaller, and packets that
    // name their place show how far ahead of the grants it runs: one that ran at least half as far as
    // any packet of its window did hurries the outbox, so a sender whose window is under that
    // sixteenth does not wait for the outbox's period on every grant.
    const std::uint64_t window = s.rx_window != 0 ? s.rx_window : transport::StreamState::DEFAULT_WINDOW;
    if (consumed - std::min(consumed, s.rx_granted.load(std::memory_order_relaxed)) >= window / 16) {
        t.urgent = true;
    } else if (ahead.most != 0 && ahead.now >= ahead.most - ahead.most / 2) {
        t.prompt = true;
    }
    grants_->due(std::move(p.session), std::move(p.stream), p.stream_id);
    t.handed = true;
}

bool InboundQueue::settle(const Taken& t) noexcept {
    if (t.records > 0) {
        packets_.fetch_sub(t.records, std::memory_order_acq_rel);
        bytes_taken_.fetch_add(t.bytes, std::memory_order_relaxed);
        if (budget_) budget_->records_taken_.fetch_add(t.records, std::memory_order_relaxed);
    }
    // A sender that may be waiting gets its grant from here, without a thread switch in between;
    // the rest go from the node's runtime, at once when hurried.
    if (t.urgent) {
        (void)grants_->flush();
    } else if (t.prompt) {
        grants_->hurry();
    } else if (t.handed) {
        grants_->poked();
    }
    return waiting_.fetch_sub(t.events, std::memory_order_acq_rel) > t.events;
}

}  // namespace kiv::mesh
