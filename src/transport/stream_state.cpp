/*
 * Keeps the receive side of one stream: the highest sequence seen, the report of how far the host
 * has taken the sender's window, and a queue of events waiting for a host. Sequence checks run
 * under the mode's mutex, while the counters and the queue pointer are plain atomics. The report
 * spans two fields, so note_taken writes it under a version counter and taken retries until it has
 * read a matching pair.
 */
#include "transport/stream_state.hpp"

#include <concurrentqueue.h>

#include <algorithm>

#include "util/clock.hpp"
#include "util/spin_hint.hpp"

namespace kiv::transport {

struct StreamState::Inbound {
    moodycamel::ConcurrentQueue<Bytes> q;
};

StreamState::StreamState(bool reliable_, std::uint8_t weight, std::uint32_t window_bytes, std::uint64_t epoch_)
    : last_activity_ns(clock::unix_ns()),
      rx_limit(window_bytes),
      rx_window(window_bytes),
      epoch(epoch_),
      tx_window(window_bytes),
      send(window_bytes),
      fairness_weight(weight == 0 ? 1 : weight),
      reliable(reliable_),
      mode_(make_reliability_mode(reliable_)) {}

// Frees the lazily made queue, if any; no other thread may still be pushing or popping.
StreamState::~StreamState() { delete inbound_.load(std::memory_order_acquire); }

bool StreamState::with_reliability(std::uint64_t sequence) {
    std::lock_guard lk(mode_mu_);
    return mode_->on_receive(sequence);
}

void StreamState::update_rx_seq(std::uint64_t sequence) const noexcept { update_rx_seq_at(sequence, clock::unix_ns()); }

void StreamState::update_rx_seq_at(std::uint64_t sequence, std::uint64_t now) const noexcept {
    last_activity_ns.store(now, std::memory_order_relaxed);
    std::uint64_t cur = rx_seq.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends once another thread has stored an equal or
    // higher value. With rx_seq at 9, a late 7 leaves it at 9.
    while (cur < sequence && !rx_seq.compare_exchange_weak(cur, sequence, std::memory_order_relaxed)) {
    }
}

StreamState::Ahead StreamState::note_taken(CreditPlace place) const noexcept {
    if (place.window_id == 0) return {};  // changes nothing: spare the writers' turn
    // The grants' own record, written by the outbox one flush at a time: read as it stands.
    const std::uint64_t reported = rx_reported_window.load(std::memory_order_relaxed) == place.window_id
                                       ? rx_reported_to.load(std::memory_order_relaxed)
                                       : 0;
    // The min stops the unsigned subtraction wrapping: charged_to 5000 against a reported 3000
    // gives 2000, against 6000 gives 0.
    const std::uint64_t ahead = place.charged_to - std::min(reported, place.charged_to);
    std::uint64_t v = taken_version_.load(std::memory_order_relaxed);
    for (;;) {
        // Moving the version from even to odd claims the writers' turn; other writers spin until
        // it is even again.
        if ((v & 1) == 0 && taken_version_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) break;
        spin_hint();
        v = taken_version_.load(std::memory_order_relaxed);
    }
    // Pairs with the acquire fence in taken(): a reader that sees either new field also sees the
    // odd version, and retries.
    std::atomic_thread_fence(std::memory_order_release);
    const CreditPlace now = after_taking(
        {taken_to_.load(std::memory_order_relaxed), taken_window_.load(std::memory_order_relaxed)}, place);
    taken_window_.store(now.window_id, std::memory_order_relaxed);
    taken_to_.store(now.charged_to, std::memory_order_relaxed);
    // The maximum belongs to a single window, so a packet naming another one restarts it.
    if (ahead_window_ != place.window_id) {
        ahead_window_ = place.window_id;
        ahead_most_ = 0;
    }
    ahead_most_ = std::max(ahead_most_, ahead);
    const Ahead a{ahead, ahead_most_};
    taken_version_.store(v + 2, std::memory_order_release);
    return a;
}

CreditPlace StreamState::taken() const noexcept {
    for (;;) {
        const std::uint64_t v = taken_version_.load(std::memory_order_acquire);
        if ((v & 1) != 0) {
            spin_hint();
            continue;
        }
        const CreditPlace place{taken_to_.load(std::memory_order_relaxed), taken_window_.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        // An unchanged even version proves no writer came between the two loads.
        if (taken_version_.load(std::memory_order_relaxed) == v) return place;
    }
}

void StreamState::push_inbound(Bytes event) {
    Inbound* in = inbound_.load(std::memory_order_acquire);
    if (in == nullptr) {
        auto fresh = std::make_unique<Inbound>();
        // The loser's spare queue is freed by its unique_ptr.
        if (inbound_.compare_exchange_strong(in, fresh.get(), std::memory_order_acq_rel)) {
            in = fresh.release();
        }
        // Otherwise another thread made it first; `in` now holds that queue.
    }
    in->q.enqueue(std::move(event));
}

bool StreamState::pop_inbound(Bytes& out) {
    Inbound* in = inbound_.load(std::memory_order_acquire);
    return in != nullptr && in->q.try_dequeue(out);
}

std::size_t StreamState::inbound_pending() const noexcept {
    const Inbound* in = inbound_.load(std::memory_order_acquire);
    // Taken is read first: an event queued meanwhile can only make the count larger, never wrap it.
    const std::uint64_t taken = rx_taken_events.load(std::memory_order_acquire);
    const std::uint64_t queued = rx_queued_events.load(std::memory_order_acquire);
    // With 3 in the queue, 7 queued and 5 taken, the result is 5; size_approx makes it an estimate
    // under concurrent use.
    return (in == nullptr ? 0 : in->q.size_approx()) + static_cast<std::size_t>(queued > taken ? queued - taken : 0);
}

}  // namespace kiv::transport
