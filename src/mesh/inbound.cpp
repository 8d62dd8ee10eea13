#include "mesh/inbound.hpp"

#include <algorithm>
#include <charconv>

#include "transport/packet.hpp"

namespace kiv::mesh {
namespace {

constexpr std::size_t kReserveCap = 1000;

// "{sequence}:{index}" without a formatting pass per event.
std::string event_id(std::uint64_t sequence, std::size_t index) {
    char buf[48];
    char* end = std::to_chars(buf, buf + 24, sequence).ptr;
    *end++ = ':';
    end = std::to_chars(end, buf + sizeof buf, index).ptr;
    return std::string(buf, end);
}

}  // namespace

void InboundQueue::push(Bytes frames, std::uint16_t count, std::uint64_t sequence, std::uint16_t shard) {
    const auto events =
        static_cast<std::uint16_t>(transport::EventFrame::for_each(frames.span(), count, [](std::size_t, std::uint32_t) {}));
    if (events == 0) return;
    // Counted before it can be taken, so the count never drops below what is queued.
    waiting_.fetch_add(events, std::memory_order_release);
    queue_.enqueue(producer_, InboundPacket{std::move(frames), sequence, 0, 0, events, shard});
}

bool InboundQueue::take(std::size_t limit, std::vector<StoredEvent>& out) {
    if (limit == 0 || size_approx() == 0) return size_approx() > 0;
    // Sized by what waits, not by the limit: a poll that takes one packet's events should not get
    // (and give back) a heap block sized for a thousand.
    out.reserve(out.size() + std::min({limit, kReserveCap, size_approx()}));
    std::lock_guard lk(take_mu_);
    std::size_t taken = 0;
    while (taken < limit) {
        if (!front_) {
            InboundPacket p;
            if (!queue_.try_dequeue_from_producer(producer_, p)) break;
            front_.emplace(std::move(p));
        }
        InboundPacket& p = *front_;
        const std::uint8_t* base = p.frames.data();
        for (; p.left > 0 && taken < limit; --p.left, ++p.next, ++taken) {
            const std::uint32_t len = transport::get_u32(base + p.offset);
            out.push_back(StoredEvent{event_id(p.sequence, p.next), p.frames.slice(p.offset + 4, len), p.sequence, p.shard});
            p.offset += 4 + len;
        }
        if (p.left == 0) front_.reset();
    }
    return waiting_.fetch_sub(taken, std::memory_order_acq_rel) > taken;
}

}  // namespace kiv::mesh
