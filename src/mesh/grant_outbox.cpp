#include "mesh/grant_outbox.hpp"

#include <new>

#include "transport/send_loss.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh {

void GrantOutbox::due(std::shared_ptr<transport::KivSession> session,
                      std::shared_ptr<const transport::StreamState> stream, std::uint64_t stream_id) noexcept {
    const transport::StreamState& s = *stream;
    if (s.grant_due.exchange(true, std::memory_order_seq_cst)) return;  // already waiting for the flush
    // Counted first: a flush that takes the entry never finds the count below what it takes.
    pending_count_.fetch_add(1, std::memory_order_seq_cst);
    if (!pending_.enqueue(Due{std::move(session), std::move(stream), stream_id})) {  // no memory
        pending_count_.fetch_sub(1, std::memory_order_seq_cst);
        s.grant_due.store(false, std::memory_order_seq_cst);
    }
}

void GrantOutbox::poked() noexcept {
    // Pairs with run(): it marks itself asleep before it looks at the count for the last time.
    if (sleeping_.load(std::memory_order_seq_cst) && !empty()) wake_.notify_one();
}

void GrantOutbox::add_grants(GrantBatch& batch, const Due& d) {
    const transport::StreamState& s = *d.stream;
    std::uint64_t granted = s.rx_granted.load(std::memory_order_acquire);
    const std::uint64_t total = s.rx_consumed.load(std::memory_order_acquire);
    // Set before the probe's bytes are added, so it is seen whenever they are.
    std::uint64_t before = s.rx_before_probe.load(std::memory_order_acquire);
    if (before != transport::StreamState::NO_PROBE && before + transport::PROBE_BYTES <= total) {
        // The pair goes whole, the first of it again if it went before: had that one been lost on
        // the way, the second alone would prove nothing.
        batch.add(d.session, d.stream, d.stream_id, before);
        batch.add(d.session, d.stream, d.stream_id, before + transport::PROBE_BYTES);
        granted = before + transport::PROBE_BYTES;
        // Only a poll that finds no probe noted sets one, so this clears the one just sent.
        (void)s.rx_before_probe.compare_exchange_strong(before, transport::StreamState::NO_PROBE,
                                                        std::memory_order_acq_rel);
    }
    if (total > granted) batch.add(d.session, d.stream, d.stream_id, total);
    s.rx_granted.store(total, std::memory_order_release);
}

std::size_t GrantOutbox::flush() noexcept {
    std::lock_guard flushing(flush_mu_);
    Due d;
    while (pending_.try_dequeue(d)) {
        pending_count_.fetch_sub(1, std::memory_order_seq_cst);
        try {
            flushing_.push_back(std::move(d));
        } catch (const std::bad_alloc&) {
            d.stream->grant_due.store(false, std::memory_order_seq_cst);  // its next poll hands it over again
            break;
        }
    }
    if (flushing_.empty()) return 0;
    std::size_t sent = 0;
    {
        GrantBatch batch(route_);
        for (const Due& d : flushing_) {
            // Cleared before the total is read: a poll that raises it after this hands the stream
            // over again.
            d.stream->grant_due.store(false, std::memory_order_seq_cst);
            if (!d.stream->attached()) continue;
            try {
                add_grants(batch, d);
                ++sent;
            } catch (const std::bad_alloc&) {
                // Dropped: the next grant of the stream carries its running total.
            }
        }
    }  // the batch leaves here
    flushing_.clear();
    return sent;
}

void GrantOutbox::stop() noexcept {
    stopped_.store(true, std::memory_order_seq_cst);
    wake_.notify_one();
}

rt::Task<void> GrantOutbox::run(std::shared_ptr<GrantOutbox> self) {
    int idle = kIdlePeriods;  // asleep until the first poll hands something over
    while (!self->stopped_.load(std::memory_order_seq_cst)) {
        if (idle >= kIdlePeriods) {
            self->sleeping_.store(true, std::memory_order_seq_cst);
            if (self->empty()) co_await self->wake_.notified();
            self->sleeping_.store(false, std::memory_order_seq_cst);
            idle = 0;
            continue;  // woken: stopped, or something is due
        }
        (void)co_await self->wake_.notified_for(kFlushDelay);
        idle = self->flush() > 0 ? 0 : idle + 1;
    }
}

}  // namespace kiv::mesh
