#include "shard/workers.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shard/batch_worker.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"

namespace kiv {

using namespace std::chrono_literals;

Duration clamp_timeout(Duration d) noexcept {
    constexpr Duration kMax = std::chrono::hours(24 * 365 * 30);
    if (d > kMax) return kMax;
    if (d < Duration::zero()) return Duration::zero();
    return d;
}

std::chrono::milliseconds dispatch_backoff(std::uint16_t shard_id, std::uint32_t attempt) noexcept {
    const std::uint64_t step = 100ull << std::min<std::uint32_t>(attempt, 5);
    std::uint8_t msg[6] = {
        static_cast<std::uint8_t>(shard_id),        static_cast<std::uint8_t>(shard_id >> 8),
        static_cast<std::uint8_t>(attempt),         static_cast<std::uint8_t>(attempt >> 8),
        static_cast<std::uint8_t>(attempt >> 16),   static_cast<std::uint8_t>(attempt >> 24),
    };
    const std::uint64_t h = hash::siphash13(0, 0, msg, sizeof msg);
    const std::uint64_t delay = step - step / 4 + h % (step / 2);
    return std::chrono::milliseconds(std::max<std::uint64_t>(delay, 1));
}

namespace {

enum class Attempt { Delivered, Retry, GiveUp };

// One call of on_batch under the time limit. A call that overruns is cancelled and has ended
// before this returns, so a retry never overlaps it.
rt::Task<Attempt> attempt_once(Adapter& adapter, Batch batch, Duration timeout) {
    try {
        auto r = co_await rt::timeout(clamp_timeout(timeout), adapter.on_batch(std::move(batch)));
        if (!r) co_return Attempt::Retry;  // timed out
        if (*r) co_return Attempt::Delivered;
        co_return r->error().is_retryable() ? Attempt::Retry : Attempt::GiveUp;
    } catch (...) {
        // An adapter that throws is treated as a permanent failure.
        co_return Attempt::GiveUp;
    }
}

}  // namespace

rt::Task<bool> dispatch_batch(std::shared_ptr<Adapter> adapter, Batch batch, Duration timeout,
                              std::uint16_t shard_id, std::uint32_t dispatch_retries) {
    for (std::uint32_t k = 0; k < dispatch_retries; ++k) {
        Batch copy = batch;  // shares every event's bytes
        const Attempt a = co_await attempt_once(*adapter, std::move(copy), timeout);
        if (a == Attempt::Delivered) co_return true;
        if (a == Attempt::GiveUp) co_return false;
        co_await rt::sleep(dispatch_backoff(shard_id, k));
    }
    co_return co_await attempt_once(*adapter, std::move(batch), timeout) == Attempt::Delivered;
}

namespace {

// Waits (at most until `deadline`) for shutdown to let the final passes begin. The bus fires the
// latch; a flag set without it is still seen within a few milliseconds.
rt::Task<void> wait_quiesced(BusFlags& flags, std::uint64_t deadline) {
    while (!flags.ingest_quiesced.load(std::memory_order_acquire)) {
        const std::uint64_t now = clock::mono_ns();
        if (now >= deadline) co_return;
        const Duration slice = std::min<Duration>(Duration(deadline - now), 10ms);
        (void)co_await rt::timeout(slice, flags.quiesced.wait());
    }
}

}  // namespace

rt::Task<void> run_drain_worker(std::uint16_t shard_id, std::shared_ptr<ShardManager> manager, SenderHandle sender,
                                std::shared_ptr<BusFlags> flags) {
    EventChannel& ch = sender->channel();
    // Each vector is sized by pop_batch to what it takes (at most kDrainChunk events): at high
    // rates a pass often finds only a few events, and a full-size vector per pass would cost a
    // large allocation for each of them.
    EventVector vec;
    bool lingered = false;

    // Main phase. An empty ring parks the worker until a producer (or shutdown) wakes it, so an
    // idle shard costs nothing.
    while (!flags->shutdown_started.load(std::memory_order_acquire)) {
        const auto pos = manager->position_of(shard_id);
        if (!pos) co_return;
        GuardedShard& g = *manager->table().shards[*pos];
        std::size_t n = g.shard->pop_batch(kDrainChunk, vec);
        if (n == 0 && !lingered) {
            // A busy ring is often empty only for a moment: one short pause lets events gather
            // into a vector instead of waking this worker (and its producer) for each of them.
            lingered = true;
            co_await rt::sleep(kDrainLinger);
            continue;
        }
        if (n == 0) {
            lingered = false;
            g.drain_parked.store(true, std::memory_order_relaxed);
            GuardedShard::before_last_look();
            n = g.shard->pop_batch(kDrainChunk, vec);
            if (n == 0) {
                if (flags->shutdown_started.load(std::memory_order_acquire)) break;
                co_await g.drain_wake.notified();
                continue;
            }
            g.drain_parked.store(false, std::memory_order_relaxed);
        }
        lingered = false;
        if (!co_await ch.send(std::move(vec))) co_return;
        vec = EventVector();
    }

    // Final phase: wait (bounded) until no ingest call can still push, then empty the ring.
    co_await wait_quiesced(*flags, clock::mono_ns() + 10'000'000'000ull);

    vec = EventVector();
    int empty_passes = 0;
    for (;;) {
        std::size_t n = 0;
        if (const auto pos = manager->position_of(shard_id)) {
            n = manager->table().shards[*pos]->shard->pop_batch(kFinalDrainChunk, vec);
        }
        if (n > 0) {
            empty_passes = 0;
            if (!co_await ch.send(std::move(vec))) co_return;
            vec = EventVector();
        } else {
            if (++empty_passes > 1) break;
            co_await rt::sleep(Duration::zero());  // yield once
        }
    }
    sender.reset();
}

SettleWatchers::Registration::Registration(SettleWatchers& w, rt::Notify& n) : w_(w), n_(n) {
    std::lock_guard lk(w_.mu_);
    w_.list_.push_back(&n_);
    w_.count_.fetch_add(1, std::memory_order_seq_cst);
}

SettleWatchers::Registration::~Registration() {
    std::lock_guard lk(w_.mu_);
    std::erase(w_.list_, &n_);
    w_.count_.fetch_sub(1, std::memory_order_relaxed);
}

void SettleWatchers::notify() {
    if (count_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lk(mu_);
    for (rt::Notify* n : list_) n->notify_one();
}

namespace {

// The shard a batch worker reports to; its table never changes, so it is looked up once.
std::shared_ptr<GuardedShard> own_shard(const BatchWorkerParams& p) {
    return p.manager ? p.manager->shard(p.shard_id) : nullptr;
}

rt::Task<void> deliver(const BatchWorkerParams& p, GuardedShard* shard, Batch batch, bool count_in_shard) {
    const std::size_t m = batch.events.size();
    const bool ok = co_await dispatch_batch(p.adapter, std::move(batch), p.adapter_timeout, p.shard_id,
                                            p.dispatch_retries);
    if (!ok) {
        // Given up for good: the events are lost, and the statistics must say so.
        p.counters->events_dropped.add(m);
        p.counters->loss_recorded.store(true, std::memory_order_release);
        p.manager->add_undispatchable(m);
    } else {
        p.counters->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
        p.counters->events_dispatched.fetch_add(m, std::memory_order_relaxed);
        // This worker is the only writer of the shard's batch count: no lock needed.
        if (count_in_shard && shard) shard->shard->counters()->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
    }
    if (shard) shard->shard->add_settled(m);
    if (p.settle_watchers) p.settle_watchers->notify();
}

}  // namespace

namespace {

struct Collected {
    std::optional<Batch> batch;
    bool closed = false;  // no sender left and nothing queued
};

// Adds every vector that arrives to the open batch until a batch closes or the channel closes.
// It suspends only in recv, where a cancellation loses nothing: what was received is already in
// the worker.
rt::Task<Collected> collect(EventChannel& ch, BatchWorker& worker) {
    for (;;) {
        std::optional<EventVector> v = ch.try_recv();
        if (!v) v = co_await ch.recv();
        if (!v) co_return Collected{std::nullopt, true};
        if (auto b = worker.add_events(std::move(*v))) co_return Collected{std::move(b), false};
    }
}

}  // namespace

rt::Task<void> run_batch_worker(BatchWorkerParams p) {
    BatchWorker worker(p.shard_id, p.batch, p.producer_nonce);
    EventChannel& ch = *p.receiver;
    const std::shared_ptr<GuardedShard> shard = own_shard(p);
    for (;;) {
        Collected c;
        if (auto v = ch.try_recv()) {
            // A vector already queued is taken even when the time limit is 0.
            c.batch = worker.add_events(std::move(*v));
        } else if (!worker.has_open_batch()) {
            // No batch open: a time-out would find nothing to close, so the wait needs no timer.
            auto w = co_await ch.recv();
            if (w) {
                c.batch = worker.add_events(std::move(*w));
            } else {
                c.closed = true;
            }
        } else {
            // A batch is open: wait at most until its max_delay is reached. Every vector arriving
            // meanwhile joins it (the time limit of each wait would end at the same deadline), so
            // one timer serves the whole batch instead of one per vector.
            const Duration limit = worker.time_limit();
            std::optional<Collected> got;
            if (limit > Duration::zero()) got = co_await rt::timeout(limit, collect(ch, worker));
            if (got) {
                c = std::move(*got);
            } else {
                c.batch = worker.add_events({});  // the time limit passed
            }
        }
        if (c.batch) co_await deliver(p, shard.get(), std::move(*c.batch), true);
        if (c.closed) break;
    }
    if (auto last = worker.close_now()) co_await deliver(p, shard.get(), std::move(*last), false);
}

rt::JoinHandle<void> spawn_drain_worker_for_shard(rt::Runtime& runtime, std::uint16_t shard_id,
                                                  std::shared_ptr<ShardManager> manager, SenderHandle sender,
                                                  std::shared_ptr<BusFlags> flags) {
    return runtime.spawn(run_drain_worker(shard_id, std::move(manager), std::move(sender), std::move(flags)));
}

rt::JoinHandle<void> spawn_batch_worker(rt::Runtime& runtime, BatchWorkerParams params) {
    return runtime.spawn(run_batch_worker(std::move(params)));
}

}  // namespace kiv
