#include "mesh/grant_outbox.hpp"

#include <new>

#include "mesh/node_state.hpp"
#include "runtime/keep_going.hpp"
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

void GrantOutbox::hurry() noexcept {
    hurried_.store(true, std::memory_order_seq_cst);
    if (!empty()) wake_.notify_one();
}

void GrantOutbox::add_grants(GrantSink& sink, const Due& d) {
    const transport::StreamState& s = *d.stream;
    // The total first: a poll notes a packet's place before its bytes join the total, so a total read
    // here never holds a packet that named its place unless the report read after it has that place.
    const std::uint64_t total = s.rx_consumed.load(std::memory_order_acquire);
    const transport::CreditPlace taken = s.taken();
    if (taken.window_id != 0) {
        if (taken.charged_to != s.rx_reported_to.load(std::memory_order_relaxed) ||
            taken.window_id != s.rx_reported_window.load(std::memory_order_relaxed)) {
            sink.add(d.session, d.stream, {d.stream_id, taken.charged_to, taken.window_id});
            s.rx_reported_to.store(taken.charged_to, std::memory_order_relaxed);
            s.rx_reported_window.store(taken.window_id, std::memory_order_relaxed);
        }
    } else if (total > s.rx_granted.load(std::memory_order_relaxed)) {
        // The latest packet taken named no place: its sender reads running totals.
        sink.add(d.session, d.stream, {d.stream_id, total, 0});
    }
    s.rx_granted.store(total, std::memory_order_release);
}

std::size_t GrantOutbox::flush() noexcept {
    std::lock_guard flushing(flush_mu_);
    hurried_.store(false, std::memory_order_seq_cst);  // whoever hurried, this is the flush it asked for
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
        std::optional<GrantBatch> socket_batch;
        GrantSink& batch = sink_ ? *sink_ : socket_batch.emplace(route_);
        for (const Due& d : flushing_) {
            // Cleared before the total is read: a poll that raises it after this hands the stream
            // over again.
            d.stream->grant_due.store(false, std::memory_order_seq_cst);
            if (!d.stream->attached()) continue;
            try {
                add_grants(batch, d);
                ++sent;
            } catch (const std::bad_alloc&) {
                // Dropped: the stream's next grant reports as far, or its sender probes.
            }
        }
        batch.flush();
    }
    flushing_.clear();
    return sent;
}

void GrantOutbox::stop() noexcept {
    stopped_.store(true, std::memory_order_seq_cst);
    wake_.notify_one();
}

rt::Task<bool> GrantOutbox::run_round(int& idle) {
    if (stopped_.load(std::memory_order_seq_cst)) co_return false;
    if (idle >= kIdlePeriods) {
        sleeping_.store(true, std::memory_order_seq_cst);
        if (empty()) co_await wake_.notified();
        sleeping_.store(false, std::memory_order_seq_cst);
        idle = 0;
        // Woken: stopped, or something is due, to be sent within a period unless a poll hurried it.
        if (!hurried()) co_return true;
    } else {
        (void)co_await wake_.notified_for(kFlushDelay);
    }
    idle = flush() > 0 ? 0 : idle + 1;
    co_return true;
}

rt::Task<void> GrantOutbox::run(std::shared_ptr<GrantOutbox> self, std::shared_ptr<GivenUpCounters> given_up) {
    int idle = kIdlePeriods;  // asleep until the first poll hands something over
    co_await rt::keep_going([&] { return self->run_round(idle); }, CountLoopRound{given_up.get()});
}

}  // namespace kiv::mesh
