#include "shard/workers.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include "runtime/keep_going.hpp"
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

// Events that will never reach the adapter: the statistics must say so.
void record_loss(const ShardWorkerParams& p, std::size_t n) {
    p.counters->events_dropped.add(n);
    p.counters->loss_recorded.store(true, std::memory_order_release);
    p.manager->add_undispatchable(n);
}

// Takes out the events the adapter cannot carry, so that they cost only themselves and not the
// rest of their batch; how many it took.
std::size_t drop_oversize(Batch& batch, std::size_t limit) {
    if (limit == std::numeric_limits<std::size_t>::max()) return 0;
    return std::erase_if(batch.events, [limit](const InternalEvent& e) { return e.raw.size() > limit; });
}

// Settles the m events of a batch of which `lost` will never reach the adapter, so that flush
// stops waiting for them.
void settle(const ShardWorkerParams& p, GuardedShard& shard, std::size_t m, std::size_t lost) {
    if (lost > 0) record_loss(p, lost);
    shard.shard->add_settled(m);
    if (p.settle_watchers) p.settle_watchers->notify();
}

// Delivers the batch held in `closed` and settles its events. The batch leaves `closed` only once
// this runs, so a delivery that could not even start leaves it for the next round to give up. A
// delivery that throws part way (no memory to copy the batch for a retry, say; the adapter's own
// failures are failed attempts) gives the batch up too, and the throw goes on to end the round.
rt::Task<void> deliver(const ShardWorkerParams& p, GuardedShard& shard, std::optional<Batch>& closed,
                       bool count_in_shard) {
    Batch batch = std::move(*closed);
    closed.reset();
    const std::size_t m = batch.events.size();
    const std::size_t oversize = drop_oversize(batch, p.adapter->max_event_size());
    if (oversize > 0) record_loss(p, oversize);
    const std::size_t n = m - oversize;
    bool ok = true;
    if (n > 0) {
        try {
            // Made in a statement of its own: GCC 12 may destroy an argument's temporary twice
            // when the call stands inside the co_await.
            auto dispatch = dispatch_batch(p.adapter, std::move(batch), p.adapter_timeout, p.shard_id,
                                           p.dispatch_retries);
            ok = co_await std::move(dispatch);
        } catch (...) {
            settle(p, shard, m, n);
            throw;
        }
        if (ok) {
            p.counters->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
            p.counters->events_dispatched.fetch_add(n, std::memory_order_relaxed);
            // This worker is the only writer of the shard's batch count: no lock needed.
            if (count_in_shard) shard.shard->counters()->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
        }
    }
    settle(p, shard, m, ok ? 0 : n);  // a batch not delivered is given up for good
}

// Moves up to max of the ring's oldest events straight into the open batch; how many it moved,
// and the batch when one closed (by size, or by age when nothing was moved). Events leave the
// ring only once the batch has room for them, and then always join it.
struct Taken {
    std::size_t n = 0;
    std::optional<Batch> batch;
};
Taken take(Shard& ring, BatchWorker& worker, std::size_t max) {
    // An empty ring asks the batch for no room: most shards of a large bus never see an event,
    // and a buffer each would cost them a batch's worth of memory.
    if (ring.is_empty()) return Taken{0, worker.commit_appended(0)};
    const std::size_t n = ring.pop_batch(max, worker.buffer_with_room(max));
    if (n > 0) ring.prefault_ahead();
    return Taken{n, worker.commit_appended(n)};
}

// What a shard worker keeps from one pass to the next, outside the passes: a pass that throws
// gives up only itself, never the events the open batch holds.
struct WorkerLoop {
    enum class Phase { Main, Quiesce, Final, Last };

    explicit WorkerLoop(const ShardWorkerParams& p) : worker(p.shard_id, p.batch, p.producer_nonce) {}

    BatchWorker worker;
    Phase phase = Phase::Main;
    // A fresh worker has no busy ring to wait out: with nothing to take it parks at once.
    bool lingered = true;
    std::uint64_t quiesce_deadline = 0;
    int empty_passes = 0;
    std::optional<Batch> closed;  // a closed batch whose delivery has not started
};

// One pass of the shard worker (one round of its loop); false once the worker is done.
rt::Task<bool> worker_pass(const ShardWorkerParams& p, GuardedShard& g, WorkerLoop& s) {
    if (s.closed) {
        // Its delivery never started: given up, like one that threw part way.
        const std::size_t m = s.closed->events.size();
        s.closed.reset();
        settle(p, g, m, m);
    }
    Shard& ring = *g.shard;
    BusFlags& flags = *p.flags;
    using Phase = WorkerLoop::Phase;

    // Main phase. An empty ring with no batch open parks the worker until a producer (or
    // shutdown) wakes it, so an idle shard costs nothing; with a batch open it waits at most
    // until the batch reaches its max_delay.
    if (s.phase == Phase::Main) {
        if (flags.shutdown_started.load(std::memory_order_acquire)) {
            s.phase = Phase::Quiesce;
            s.quiesce_deadline = clock::mono_ns() + 10'000'000'000ull;
            co_return true;
        }
        Taken t = take(ring, s.worker, kDrainChunk);
        if (t.batch) {
            s.lingered = false;
            s.closed = std::move(t.batch);
            co_await deliver(p, g, s.closed, true);
            co_return true;
        }
        if (t.n > 0) {
            s.lingered = false;
            co_return true;
        }
        if (!s.lingered) {
            // A busy ring is often empty only for a moment: one short pause lets events gather
            // instead of waking this worker (and its producer) for each of them.
            s.lingered = true;
            const Duration pause = s.worker.has_open_batch()
                                       ? std::min<Duration>(kDrainLinger, s.worker.time_limit())
                                       : Duration(kDrainLinger);
            co_await rt::sleep(pause);
            co_return true;
        }
        s.lingered = false;
        g.raise_parked();
        if (!ring.is_empty()) {
            g.drain_parked.store(false, std::memory_order_relaxed);
            co_return true;
        }
        if (flags.shutdown_started.load(std::memory_order_acquire)) co_return true;
        if (s.worker.has_open_batch()) {
            (void)co_await g.drain_wake.notified_for(s.worker.time_limit());
            g.drain_parked.store(false, std::memory_order_relaxed);
        } else {
            co_await g.drain_wake.notified();
        }
        co_return true;
    }

    // Final phase: wait (bounded) until no ingest call can still push, then empty the ring.
    if (s.phase == Phase::Quiesce) {
        co_await wait_quiesced(flags, s.quiesce_deadline);
        s.phase = Phase::Final;
        co_return true;
    }
    if (s.phase == Phase::Final) {
        Taken t = take(ring, s.worker, kFinalDrainChunk);
        if (t.n > 0) s.empty_passes = 0;
        if (t.batch) {
            s.closed = std::move(t.batch);
            co_await deliver(p, g, s.closed, true);
        }
        if (t.n > 0) co_return true;
        if (++s.empty_passes > 1) {
            s.phase = Phase::Last;
            co_return true;
        }
        co_await rt::sleep(Duration::zero());  // yield once
        co_return true;
    }
    s.closed = s.worker.close_now();
    if (s.closed) co_await deliver(p, g, s.closed, false);
    co_return false;
}

}  // namespace

rt::Task<void> run_shard_worker(ShardWorkerParams p) {
    const std::shared_ptr<GuardedShard> g = p.manager ? p.manager->shard(p.shard_id) : nullptr;
    if (!g) co_return;
    WorkerLoop s(p);
    // A pass that throws (out of memory taking events or delivering a batch, say) is counted and the
    // worker goes on: ended, it would leave its shard undrained and flush waiting, and nobody would see.
    co_await rt::keep_going([&] { return worker_pass(p, *g, s); },
                            [&]() noexcept { p.counters->worker_rounds_given_up.fetch_add(1, std::memory_order_relaxed); });
}

rt::JoinHandle<void> spawn_shard_worker(rt::Runtime& runtime, ShardWorkerParams params) {
    return runtime.spawn(run_shard_worker(std::move(params)));
}

}  // namespace kiv
