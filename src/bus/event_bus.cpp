#include "bus/event_bus.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator (its operator new/delete pair) once frames
// are inlined into each other, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "bus/adapter_factory.hpp"
#include "bus/producer_nonce.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shard/shard_manager.hpp"
#include "shard/workers.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"

namespace kiv {

using namespace std::chrono_literals;

// The shard workers, indexed by shard id.
struct BusWorkers {
    mutable std::mutex mutex;
    std::vector<rt::JoinHandle<void>> workers;
};

namespace {

constexpr const char* kSecondCallerText =
    "shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before shutdown_completed flipped. "
    "The bus IS shutting down; poll is_shutdown_completed() if you need a hard barrier.";


// The longest flush waits for events to settle before it flushes the adapter (shutdown's budget).
constexpr std::uint64_t kFlushBudgetNs = 5'000'000'000ull;

std::unexpected<AdapterError> fatal_error(std::string text) { return std::unexpected(AdapterError::fatal(std::move(text))); }

}  // namespace

EventBus::EventBus(Private, EventBusConfig config, std::shared_ptr<Adapter> adapter,
                   std::shared_ptr<ShardManager> manager, std::uint64_t nonce)
    : config_(std::move(config)),
      manager_(std::move(manager)),
      adapter_(std::move(adapter)),
      flags_(std::make_shared<BusFlags>()),
      counters_(std::make_shared<BusCounters>()),
      settle_watchers_(std::make_shared<SettleWatchers>()),
      poll_shard_ids_(manager_->shard_ids()),
      workers_(std::make_unique<BusWorkers>()),
      producer_nonce_(nonce) {}

rt::Task<std::expected<std::shared_ptr<EventBus>, AdapterError>> EventBus::create(rt::Runtime& runtime,
                                                                                  EventBusConfig config) {
    // The adapter's construction error is returned unchanged, before validation.
    auto adapter = make_adapter(config.adapter);
    if (!adapter) co_return std::unexpected(std::move(adapter.error()));
    co_return co_await create_with_adapter(runtime, std::move(config), std::move(*adapter));
}

rt::Task<std::expected<std::shared_ptr<EventBus>, AdapterError>> EventBus::create_with_adapter(
    rt::Runtime& runtime, EventBusConfig config, std::unique_ptr<Adapter> adapter) {
    try {
        if (!adapter) co_return fatal_error("no adapter given");
        if (auto v = config.validate(); !v) co_return fatal_error(v.error().display());

        // init under the adapter timeout; a result that exists at the deadline still counts.
        std::optional<AdapterResult<>> init;
        try {
            init = co_await rt::timeout(clamp_timeout(config.adapter_timeout), adapter->init());
        } catch (const std::exception& e) {
            co_return fatal_error(fmt::format("adapter init failed: {}", e.what()));
        }
        if (!init) co_return fatal_error("adapter init timed out");
        if (!*init) co_return std::unexpected(std::move(init->error()));

        std::shared_ptr<Adapter> shared(std::move(adapter));

        auto manager = config.scaling_policy
                           ? ShardManager::with_mapper(config.num_shards, config.ring_buffer_capacity,
                                                       config.backpressure_mode, *config.scaling_policy)
                           : ShardManager::create(config.num_shards, config.ring_buffer_capacity,
                                                  config.backpressure_mode);
        if (!manager) co_return fatal_error(manager.error().display());

        std::uint64_t nonce = 0;
        if (config.producer_nonce_path) {
            auto file = PersistentProducerNonce::load_or_create(*config.producer_nonce_path);
            if (!file)
                co_return fatal_error(fmt::format("failed to load/create producer-nonce file at {}: {}",
                                                  path_display(*config.producer_nonce_path),
                                                  file.error().display()));
            nonce = file->nonce;
        } else {
            nonce = batch_process_nonce();
        }

        const std::uint16_t n = config.num_shards;
        auto bus = std::make_shared<EventBus>(Private{}, std::move(config), std::move(shared), std::move(*manager),
                                              nonce);
        BusWorkers& w = *bus->workers_;
        w.workers.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            ShardWorkerParams p;
            p.shard_id = static_cast<std::uint16_t>(i);
            p.batch = bus->config_.batch;
            p.adapter_timeout = bus->config_.adapter_timeout;
            p.dispatch_retries = bus->config_.dispatch_retries;
            p.producer_nonce = nonce;
            p.adapter = bus->adapter_;
            p.counters = bus->counters_;
            p.manager = bus->manager_;
            p.settle_watchers = bus->settle_watchers_;
            p.flags = bus->flags_;
            // Held until the shard's first wake: most shards of a large bus never see an event, and
            // scheduling each worker only to park it is most of what building such a bus costs.
            const auto g = bus->manager_->shard(static_cast<std::uint16_t>(i));
            if (!g) co_return fatal_error(fmt::format("no shard {}", i));
            auto handle = runtime.spawn_deferred(run_shard_worker(std::move(p)), g->worker);
            g->hold_worker();
            std::lock_guard lk(w.mutex);
            w.workers[i] = std::move(handle);
        }
        co_return bus;
    } catch (const std::bad_alloc&) {
        co_return fatal_error("out of memory while building the event bus");
    }
}

EventBus::~EventBus() {
    flags_->shutdown_started.store(true, std::memory_order_seq_cst);
    flags_->set_quiesced();
    wake_shard_workers(true);
    if (shutdown_completed_.load(std::memory_order_acquire)) return;
    const std::uint64_t held = manager_->total_len();
    if (held > 0) {
        counters_->events_dropped.add(held);
        counters_->loss_recorded.store(true, std::memory_order_release);
    }
    // Worker handles go with the bus: the workers wind down on their own.
}

std::uint16_t EventBus::num_shards() const noexcept { return manager_->num_shards(); }

void EventBus::wake_shard_workers(bool drop_unstarted) noexcept {
    for (const auto& g : manager_->table().shards) {
        if (drop_unstarted) (void)g->worker.drop();
        g->notify_drain();
    }
}

bool EventBus::is_shutdown_started() const noexcept {
    return flags_->shutdown_started.load(std::memory_order_acquire);
}

// The in-flight marks and the shutdown flag form a store-buffering pair (ingest: mark, read
// flag; shutdown: set flag, read marks). InFlightGuard puts the full fence on the shutdown side,
// so at least one of them sees the other's write: no ingest can push after shutdown saw 0.

IngestResult<Ingested> EventBus::ingest_raw(RawEvent event) noexcept {
    InFlightGuard::Slot* const slot = in_flight_.enter();
    if (flags_->shutdown_started.load(std::memory_order_acquire)) {
        in_flight_.leave(slot);
        return std::unexpected(IngestError::shutting_down());
    }
    auto r = manager_->push_raw(event.hash, std::move(event.raw));
    if (r)
        counters_->events_ingested.add(1);
    else
        counters_->events_dropped.add(1);
    in_flight_.leave(slot);
    return r;
}

IngestResult<Ingested> EventBus::ingest(const json::Json& value) noexcept {
    InFlightGuard::Slot* const slot = in_flight_.enter();
    if (flags_->shutdown_started.load(std::memory_order_acquire)) {
        in_flight_.leave(slot);
        return std::unexpected(IngestError::shutting_down());
    }
    auto r = manager_->ingest(value);
    if (r)
        counters_->events_ingested.add(1);
    else
        counters_->events_dropped.add(1);
    in_flight_.leave(slot);
    return r;
}

std::size_t EventBus::ingest_batch(const std::vector<json::Json>& values) noexcept {
    std::vector<RawEvent> events;
    std::size_t unserialisable = 0;
    try {
        events.reserve(values.size());
        for (const auto& v : values) {
            auto text = json::dump_compact(v);
            if (!text) {
                ++unserialisable;
                continue;
            }
            events.push_back(RawEvent::from(Bytes::from_string(std::move(*text))));
        }
    } catch (const std::bad_alloc&) {
        unserialisable += values.size() - events.size() - unserialisable;
    }
    return ingest_events(std::move(events), unserialisable);
}

std::size_t EventBus::ingest_raw_batch(std::vector<RawEvent> events) noexcept {
    return ingest_events(std::move(events), 0);
}

std::size_t EventBus::ingest_events(std::vector<RawEvent> events, std::size_t unserialisable) noexcept {
    InFlightGuard::Slot* const slot = in_flight_.enter();
    if (flags_->shutdown_started.load(std::memory_order_acquire)) {
        in_flight_.leave(slot);
        return 0;
    }
    const std::size_t n = events.size();
    const auto [accepted, unroutable] = manager_->ingest_raw_batch(std::move(events));
    counters_->events_ingested.add(accepted);
    // A value that cannot be serialised is refused like a full ring would refuse it.
    const std::size_t refused = n - accepted + unserialisable;
    if (refused > unroutable) counters_->events_dropped.add(refused - unroutable);
    in_flight_.leave(slot);
    return accepted;
}

rt::Task<AdapterResult<>> EventBus::flush() {
    try {
        // Every event accepted before this point has settled once each shard's settled count
        // reaches the head it had now (rings are first in, first out). Waits on the batch
        // workers' settle notifications, not on a timer, for at most 5 s in all.
        const ShardTable& table = manager_->table();
        std::vector<std::uint64_t> targets;
        targets.reserve(table.shards.size());
        for (const auto& g : table.shards) targets.push_back(g->shard->pushed());

        rt::Notify progress;
        SettleWatchers::Registration watching(*settle_watchers_, progress);
        const std::uint64_t deadline = clock::mono_ns() + kFlushBudgetNs;
        std::size_t pos = 0;
        for (;;) {
            while (pos < targets.size() && table.shards[pos]->shard->settled() >= targets[pos]) ++pos;
            if (pos == targets.size()) break;
            const std::uint64_t now = clock::mono_ns();
            if (now >= deadline) break;
            (void)co_await rt::timeout(Duration(deadline - now), progress.notified());
        }

        auto r = co_await rt::timeout(clamp_timeout(config_.adapter_timeout), adapter_->flush());
        if (!r) co_return std::unexpected(AdapterError::fatal("adapter flush timed out"));
        co_return std::move(*r);
    } catch (const std::bad_alloc&) {
        co_return std::unexpected(AdapterError::fatal("out of memory during flush"));
    } catch (const std::exception& e) {
        co_return std::unexpected(AdapterError::fatal(fmt::format("adapter flush failed: {}", e.what())));
    }
}

rt::Task<AdapterResult<>> EventBus::shutdown_via_ref() {
    bool expected = false;
    if (!flags_->shutdown_started.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
        // Another caller performs the shutdown: wait (at most 10 s) for it to complete.
        if (!shutdown_completed_.load(std::memory_order_acquire)) (void)co_await rt::timeout(10s, completed_.wait());
        if (shutdown_completed_.load(std::memory_order_acquire)) co_return AdapterResult<>{};
        co_return std::unexpected(AdapterError::transient(kSecondCallerText));
    }

    // In-flight wait: every ingest that slipped in before the flag was set finishes its push.
    bool ran_out = false;
    std::uint64_t f = 0, i0 = 0;
    in_flight_.begin_stop();
    if (!co_await in_flight_.wait_idle(5s)) {
        f = in_flight_.busy();
        i0 = counters_->events_ingested.load(std::memory_order_acquire);
        counters_->loss_recorded.store(true, std::memory_order_release);
        ran_out = true;
    }
    flags_->set_quiesced();
    // Workers see the flags once ingest has quiesced, so they go straight to their final passes. A
    // worker never started has had no event; unless late ingest calls may still push, it is not run.
    wake_shard_workers(!ran_out);

    std::vector<rt::JoinHandle<void>> taken;
    {
        std::lock_guard lk(workers_->mutex);
        taken.swap(workers_->workers);
    }
    for (auto& h : taken) (void)co_await h.join();

    const Duration limit = clamp_timeout(config_.adapter_timeout);
    try {
        (void)co_await rt::timeout(limit, adapter_->flush());
    } catch (...) {
        // The adapter's flush result does not decide the shutdown.
    }
    std::optional<AdapterResult<>> r;
    try {
        r = co_await rt::timeout(limit, adapter_->shutdown());
    } catch (const std::exception& e) {
        r = AdapterResult<>(std::unexpected(AdapterError::fatal(fmt::format("adapter shutdown failed: {}", e.what()))));
    }
    if (!r) co_return std::unexpected(AdapterError::fatal("adapter shutdown timed out"));

    if (ran_out) {
        const std::uint64_t now_ingested = counters_->events_ingested.load(std::memory_order_acquire);
        const std::uint64_t done = now_ingested > i0 ? now_ingested - i0 : 0;
        if (f > done) counters_->events_dropped.add(f - done);
    }
    shutdown_completed_.store(true, std::memory_order_release);
    completed_.fire();
    co_return std::move(*r);
}

rt::Task<AdapterResult<>> EventBus::shutdown(std::shared_ptr<EventBus> bus) {
    if (!bus) co_return AdapterResult<>{};
    auto r = co_await bus->shutdown_via_ref();
    bus.reset();
    co_return r;
}

EventBus::ShardTotals EventBus::shard_totals() const noexcept {
    ShardTotals t;
    for (const auto& c : manager_->table().counters) {
        t.events_ingested += c->events_ingested.load(std::memory_order_relaxed);
        t.events_dropped += c->events_dropped.load(std::memory_order_relaxed);
        t.batches_dispatched += c->batches_dispatched.load(std::memory_order_relaxed);
    }
    return t;
}

std::size_t EventBus::worker_count() const {
    std::lock_guard lk(workers_->mutex);
    std::size_t n = 0;
    for (const auto& h : workers_->workers) n += h.valid() ? 1 : 0;
    return n;
}

}  // namespace kiv
