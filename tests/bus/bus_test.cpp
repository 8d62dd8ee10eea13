// Workers, dispatch, and the event bus end to end: construction, ingest, flush, shutdown.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/noop.hpp"
#include "bus/event_bus.hpp"
#include "bus/producer_nonce.hpp"
#include "shard/shard_manager.hpp"
#include "shard/workers.hpp"
#include "support.hpp"
#include "support/failing_alloc.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAdapter;

// ---- dispatch ----

TEST(Dispatch, BackoffStaysWithinItsStep) {
    for (std::uint16_t shard : {0, 1, 513}) {
        for (std::uint32_t k = 0; k < 9; ++k) {
            const std::int64_t step = 100ll << std::min<std::uint32_t>(k, 5);
            const auto d = dispatch_backoff(shard, k).count();
            EXPECT_GE(d, step * 3 / 4) << shard << " " << k;
            EXPECT_LT(d, step * 5 / 4) << shard << " " << k;
        }
    }
    EXPECT_LE(dispatch_backoff(7, 1000).count(), 3999);
}

Batch sample_batch() {
    Batch b;
    b.events.push_back({Bytes::copy_from("{\"a\":1}"), 5, 2});
    b.first_sequence = 40;
    b.producer_nonce = 99;
    b.shard_id = 2;
    return b;
}

// Retryable failures and time-outs are retried after the back-off; the others end the dispatch.
TEST(Dispatch, RetriesByErrorKind) {
    auto rt = test::make_runtime(2);
    struct Case {
        const char* name;
        std::uint32_t retries;
        std::optional<AdapterError> failure;  // nullopt: the call hangs past the time-out
        std::size_t calls;
    };
    const Case cases[] = {
        {"transient, no retries", 0, AdapterError::transient("t"), 1},
        {"transient", 3, AdapterError::transient("t"), 4},
        {"backpressure", 1, AdapterError::backpressure(), 2},
        {"time-out", 2, std::nullopt, 3},
        {"fatal", 3, AdapterError::fatal("f"), 1},
        {"connection", 3, AdapterError::connection("c"), 1},
        {"serialization", 3, AdapterError::serialization("s"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto adapter = std::make_shared<ScriptedAdapter>();
        if (c.failure) {
            for (int i = 0; i < 10; ++i) adapter->batch_script.push_back(c.failure);
        } else {
            adapter->hang_batches = true;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool delivered = rt->block_on(dispatch_batch(adapter, sample_batch(), 50ms, 2, c.retries));
        EXPECT_FALSE(delivered);
        auto seen = adapter->seen();
        ASSERT_EQ(seen.size(), c.calls);
        for (const auto& s : seen) {
            EXPECT_EQ(s.first_sequence, 40u);
            EXPECT_EQ(s.producer_nonce, 99u);
            EXPECT_EQ(s.shard_id, 2);
            EXPECT_EQ(s.size, 1u);
        }
        // Each wait lasts at least its back-off (an upper bound would depend on machine load).
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_GE(seen[i].at - seen[i - 1].at, dispatch_backoff(2, static_cast<std::uint32_t>(i - 1)));
        if (!c.failure) {
            // Every abandoned call was cancelled and had ended before the next one started.
            EXPECT_EQ(adapter->cancelled_batches.load(), static_cast<int>(c.calls));
            EXPECT_EQ(adapter->max_active_batches.load(), 1);
            EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms * c.calls);
        }
    }
}

TEST(Dispatch, SucceedsOnALaterAttempt) {
    auto rt = test::make_runtime(2);
    auto adapter = std::make_shared<ScriptedAdapter>();
    adapter->batch_script = {AdapterError::transient("busy"), std::nullopt};
    EXPECT_TRUE(rt->block_on(dispatch_batch(adapter, sample_batch(), 1s, 2, 3)));
    EXPECT_EQ(adapter->seen().size(), 2u);
    EXPECT_EQ(adapter->events.load(), 1u);
}

// ---- shard worker ----

TEST(ShardWorker, TakesChunksStraightIntoBatchesAndEndsAfterShutdown) {
    auto rt = test::make_runtime(2);
    auto m = ShardManager::create(1, 4096, BackpressureMode::drop_newest());
    ASSERT_TRUE(m.has_value());
    auto manager = *m;
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(manager->push_raw(0, Bytes::copy_from("{}")).has_value());

    // A batch threshold of 1 closes a batch with every pass, so the batches show the passes.
    auto adapter = std::make_shared<ScriptedAdapter>();
    auto flags = std::make_shared<BusFlags>();
    ShardWorkerParams p;
    p.batch.adaptive = false;
    p.batch.min_size = p.batch.max_size = 1;
    p.adapter_timeout = 10s;
    p.adapter = adapter;
    p.counters = std::make_shared<BusCounters>();
    p.manager = manager;
    p.flags = flags;
    auto handle = spawn_shard_worker(*rt, p);
    auto sizes = [&] {
        std::vector<std::size_t> out;
        for (const auto& b : adapter->seen()) out.push_back(b.size);
        return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sizes().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sizes(), (std::vector<std::size_t>{1000, 1000, 500}));

    // Events pushed after shutdown started but before ingest quiesced go out in the final pass;
    // then the worker ends.
    flags->shutdown_started.store(true);
    manager->shard(0)->notify_drain();
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(manager->push_raw(0, Bytes::copy_from("{}")).has_value());
    flags->ingest_quiesced.store(true);
    ASSERT_TRUE(rt->block_on(handle.join()).has_value());
    EXPECT_EQ(sizes(), (std::vector<std::size_t>{1000, 1000, 500, 7}));
    EXPECT_EQ(p.counters->events_dispatched.load(), 2507u);
    EXPECT_EQ(manager->shard(0)->shard->counters()->batches_dispatched.load(), 4u);
    EXPECT_EQ(manager->shard(0)->shard->settled(), 2507u);
}

// ---- the bus ----

EventBusConfig small_config(std::uint16_t shards = 2) {
    auto c = EventBusConfigBuilder().num_shards(shards).ring_buffer_capacity(1024).build();
    if (!c) throw std::runtime_error(c.error().display());
    return *c;
}

std::shared_ptr<EventBus> make_bus(rt::Runtime& rt, EventBusConfig config, std::unique_ptr<Adapter> adapter) {
    auto bus = rt.block_on(EventBus::create_with_adapter(rt, std::move(config), std::move(adapter)));
    if (!bus) throw std::runtime_error(bus.error().display());
    return *bus;
}

TEST(EventBus, ConstructionFailures) {
    auto rt = test::make_runtime(2);
    auto fail = [&](EventBusConfig config, std::unique_ptr<Adapter> adapter) {
        auto r = rt->block_on(EventBus::create_with_adapter(*rt, std::move(config), std::move(adapter)));
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error().display();
    };

    // Invalid configuration: init is never called.
    {
        auto adapter = std::make_unique<ScriptedAdapter>();
        auto* a = adapter.get();
        auto c = small_config();
        c.num_shards = 0;
        EXPECT_EQ(fail(c, std::move(adapter)), "fatal error: invalid configuration: num_shards must be > 0");
        (void)a;  // released with the failed construction
    }
    {
        auto c = small_config();
        c.adapter = AdapterConfig::redis(RedisAdapterConfig{});
        EXPECT_EQ(fail(c, std::make_unique<NoopAdapter>()),
                  "fatal error: invalid configuration: redis adapter: invalid configuration: redis url must be non-empty");
    }
    // init failing is returned unchanged; init overrunning the timeout is cancelled.
    {
        auto adapter = std::make_unique<ScriptedAdapter>();
        adapter->init_error = AdapterError::connection("refused");
        EXPECT_EQ(fail(small_config(), std::move(adapter)), "connection error: refused");
    }
    {
        auto adapter = std::make_unique<ScriptedAdapter>();
        adapter->hang_init = true;
        auto c = small_config();
        c.adapter_timeout = 50ms;
        EXPECT_EQ(fail(c, std::move(adapter)), "fatal error: adapter init timed out");
    }
    // The nonce file comes after init.
    {
        auto c = small_config();
        c.producer_nonce_path = std::filesystem::temp_directory_path();
        const std::string err = fail(c, std::make_unique<NoopAdapter>());
        EXPECT_EQ(err, "fatal error: failed to load/create producer-nonce file at " +
                           std::filesystem::temp_directory_path().string() + ": " +
                           std::error_code(EISDIR, std::system_category()).message());
    }
    // A capacity that passes validation but cannot be reserved fails construction cleanly.
    {
        auto c = small_config();
        c.ring_buffer_capacity = std::size_t{1} << 44;
        const std::string err = fail(c, std::make_unique<NoopAdapter>());
        EXPECT_EQ(err.rfind("fatal error: shard creation failed: cannot allocate ring buffer", 0), 0u) << err;
    }
    // The adapter factory builds the adapter before the configuration is checked, and returns its
    // construction error unchanged: a Redis URL that does not parse, the missing point-to-point adapter.
    {
        auto c = small_config();
        c.num_shards = 0;
        c.adapter = AdapterConfig::redis(RedisAdapterConfig{});
        auto r = rt->block_on(EventBus::create(*rt, c));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display().find("invalid configuration"), std::string::npos) << r.error().display();
    }
    {
        auto c = small_config();
        c.num_shards = 0;
        c.adapter = AdapterConfig::kiv(nullptr);
        auto r = rt->block_on(EventBus::create(*rt, c));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), AdapterError::Kind::Fatal);
        EXPECT_NE(r.error().display().find("kiv"), std::string::npos);
    }
}

TEST(EventBus, BuildsWorkersPerShardWithTheProcessNonce) {
    auto rt = test::make_runtime(2);
    auto noop = rt->block_on(EventBus::create(*rt, small_config(4)));
    ASSERT_TRUE(noop.has_value());
    auto bus = *noop;
    EXPECT_EQ(bus->num_shards(), 4);
    EXPECT_EQ(bus->worker_count(), 4u);
    EXPECT_EQ(bus->adapter()->name(), "noop");
    EXPECT_EQ(bus->producer_nonce(), batch_process_nonce());
    auto ids = bus->poll_shard_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
}

// Flush returns once the batches holding the events so far have reached the adapter.
TEST(EventBus, FlushWaitsForDelivery) {
    auto rt = test::make_runtime(2);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    auto bus = make_bus(*rt, small_config(2), std::move(adapter));
    // Fewer events than the batch threshold: the batches close on max_delay.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(bus->ingest_raw(test::raw_event("{\"n\":" + std::to_string(i) + "}")));
    ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
    EXPECT_EQ(a->events.load(), 10u);
    EXPECT_EQ(a->flush_calls.load(), 1);
    const auto& c = bus->counters();
    EXPECT_EQ(c.events_ingested.load(), 10u);
    EXPECT_EQ(c.events_dispatched.load(), 10u);
    EXPECT_EQ(c.batches_dispatched.load(), a->seen().size());
    EXPECT_EQ(bus->shard_totals().batches_dispatched, a->seen().size());
    EXPECT_EQ(bus->shard_totals().events_ingested, 10u);

    // JSON ingest goes the same way.
    ASSERT_TRUE(bus->ingest(json::Json{{"k", 1}}).has_value());
    EXPECT_EQ(bus->ingest_batch({json::Json{{"k", 2}}, json::Json::array()}), 2u);
    EXPECT_EQ(bus->ingest_raw_batch({test::raw_event("{}"), test::raw_event("[1]")}), 2u);
    ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
    EXPECT_EQ(a->events.load(), 15u);

    EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
}

// One shard, every vector the drain worker hands over becomes a batch at once.
EventBusConfig one_shard_eager_config() {
    auto c = small_config(1);
    c.backpressure_mode = BackpressureMode::drop_newest();
    c.batch.adaptive = false;
    c.batch.min_size = c.batch.max_size = 1;
    c.batch.max_delay = 2s;  // also gives flush its longest wait
    return c;
}

std::vector<RawEvent> raw_events(int n) {
    std::vector<RawEvent> v;
    for (int i = 0; i < n; ++i) v.push_back(test::raw_event("{\"n\":" + std::to_string(i) + "}"));
    return v;
}

// Refusals never enter a ring, so they must not let flush stop before the accepted events
// have been delivered.
TEST(EventBus, FlushWaitsForAcceptedEventsPastRefusals) {
    auto rt = test::make_runtime(2);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    a->batch_delay = 50ms;
    auto bus = make_bus(*rt, one_shard_eager_config(), std::move(adapter));
    // One call, one lock: the ring takes what fits and refuses the rest.
    const std::size_t accepted = bus->ingest_raw_batch(raw_events(3000));
    ASSERT_GT(accepted, 0u);
    ASSERT_LT(accepted, 3000u - accepted);  // more refusals than accepted events
    EXPECT_EQ(bus->counters().events_dropped.load(), 3000u - accepted);

    ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
    EXPECT_EQ(bus->counters().events_dispatched.load(), accepted);
    EXPECT_EQ(a->events.load(), accepted);
    EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
}

// A batch whose dispatch fails for good is counted as dropped and recorded as a loss.
TEST(EventBus, FailedBatchCountsAsDropped) {
    auto rt = test::make_runtime(2);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    for (int i = 0; i < 20; ++i) a->batch_script.push_back(AdapterError::fatal("gone"));
    auto bus = make_bus(*rt, one_shard_eager_config(), std::move(adapter));
    EXPECT_EQ(bus->ingest_raw_batch(raw_events(10)), 10u);

    ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
    EXPECT_EQ(bus->manager()->undispatchable(), 10u);
    EXPECT_TRUE(rt->block_on(EventBus::shutdown(bus)).has_value());
    const auto& c = bus->counters();
    EXPECT_EQ(c.events_ingested.load(), 10u);
    EXPECT_EQ(c.events_dispatched.load(), 0u);
    EXPECT_EQ(c.batches_dispatched.load(), 0u);
    EXPECT_EQ(c.events_dropped.load(), 10u);
    EXPECT_TRUE(c.loss_recorded.load());
    EXPECT_EQ(a->events.load(), 0u);
}

// An event larger than the adapter can carry is dropped alone; a batch of nothing else is not
// offered to the adapter at all, and flush still sees it settled.
TEST(EventBus, OversizeEventCostsOnlyItself) {
    auto rt = test::make_runtime(2);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    a->max_event = 10;
    auto config = one_shard_eager_config();
    config.batch.min_size = config.batch.max_size = 3;
    auto bus = make_bus(*rt, config, std::move(adapter));
    const std::string big = "[" + std::string(9, ' ') + "]";
    std::vector<RawEvent> events;
    for (const char* e : {"1", big.c_str(), "2", big.c_str(), big.c_str(), big.c_str()}) {
        events.push_back(test::raw_event(e));
    }
    EXPECT_EQ(bus->ingest_raw_batch(std::move(events)), 6u);

    ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
    const auto seen = a->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size, 2u);
    const auto& c = bus->counters();
    EXPECT_EQ(c.events_dispatched.load(), 2u);
    EXPECT_EQ(c.batches_dispatched.load(), 1u);
    EXPECT_EQ(c.events_dropped.load(), 4u);
    EXPECT_EQ(bus->manager()->undispatchable(), 4u);
    EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
}

// A shard worker pass that throws (here one allocation of the worker fails) is given up and
// counted, and the worker goes on: the events it held and those ingested after are delivered, a
// batch whose delivery threw part way is counted as dropped, and flush waits for nothing in vain.
TEST(EventBus, AShardWorkerPassThatThrowsIsGivenUpAndTheWorkerGoesOn) {
    // Batches close at 500 events and each ingest call brings 613, so the sizes below are the
    // worker's own allocations only.
    constexpr std::size_t kEvents = 613;
    struct Case {
        const char* name;
        std::size_t fail_bytes;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        // The first take grows the fresh batch buffer from 500 events to room for a chunk.
        {"growing the batch buffer in take", kDrainChunk * sizeof(InternalEvent), 0},
        // The first delivery copies its batch of 613 for an attempt that may be retried.
        {"copying a batch to deliver", kEvents * sizeof(InternalEvent), kEvents},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rt = test::make_runtime(2);
        auto adapter = std::make_unique<ScriptedAdapter>();
        auto* a = adapter.get();
        auto config = one_shard_eager_config();
        config.batch.min_size = config.batch.max_size = 500;
        config.dispatch_retries = 1;
        auto bus = make_bus(*rt, config, std::move(adapter));
        auto first = raw_events(kEvents), second = raw_events(kEvents);

        const std::uint64_t failed = test::allocations_failed();
        test::fail_sized(c.fail_bytes, c.fail_bytes);
        EXPECT_EQ(bus->ingest_raw_batch(std::move(first)), kEvents);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (test::sized_failure_armed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const bool failure_met = !test::sized_failure_armed();
        test::fail_sized(0, 0);
        ASSERT_TRUE(failure_met);
        ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
        EXPECT_EQ(bus->ingest_raw_batch(std::move(second)), kEvents);
        ASSERT_TRUE(rt->block_on(bus->flush()).has_value());

        EXPECT_EQ(test::allocations_failed(), failed + 1);
        const auto& bc = bus->counters();
        EXPECT_EQ(bc.worker_rounds_given_up.load(), 1u);
        EXPECT_EQ(a->events.load(), 2 * kEvents - c.dropped);
        EXPECT_EQ(bc.events_dispatched.load(), 2 * kEvents - c.dropped);
        EXPECT_EQ(bc.events_dropped.load(), c.dropped);
        EXPECT_EQ(bus->manager()->undispatchable(), c.dropped);
        EXPECT_EQ(bc.loss_recorded.load(), c.dropped > 0);
        EXPECT_EQ(bus->manager()->shard(0)->shard->settled(), 2 * kEvents);
        EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
    }
}

// A shard's worker starts on the shard's first push, on the producer's thread. Every allocation of
// that first push is failed in turn: a start that finds no memory leaves the worker held and parked,
// so the next push starts it and every accepted event is delivered.
TEST(EventBus, AShardWorkerThatCannotStartIsStartedByTheNextPush) {
    int start_failed = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_LT(n, 1000);
        auto rt = test::make_runtime(2);
        auto adapter = std::make_unique<ScriptedAdapter>();
        auto* a = adapter.get();
        auto bus = make_bus(*rt, one_shard_eager_config(), std::move(adapter));
        auto first = raw_events(5), second = raw_events(5);
        const auto failed = test::allocations_failed();
        test::fail_allocations_from(n);
        const std::size_t accepted_first = bus->ingest_raw_batch(std::move(first));
        test::fail_allocations_from(0);
        const auto& g = *bus->manager()->shard(0);
        if (test::allocations_failed() == failed) {
            EXPECT_FALSE(g.worker.pending());  // the first push made fewer than n allocations
            EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
            break;
        }
        if (g.worker.pending()) ++start_failed;
        const std::size_t accepted = accepted_first + bus->ingest_raw_batch(std::move(second));
        ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
        EXPECT_FALSE(g.worker.pending());
        EXPECT_EQ(a->events.load(), accepted);
        EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
    }
    EXPECT_GT(start_failed, 0) << "no failure met the worker's start";
}

TEST(EventBus, AdapterTimeoutsInFlushAndShutdown) {
    auto rt = test::make_runtime(2);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    a->hang_flush = true;
    a->hang_shutdown = true;
    auto c = small_config(1);
    c.adapter_timeout = 100ms;
    auto bus = make_bus(*rt, c, std::move(adapter));

    auto flushed = rt->block_on(bus->flush());
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().display(), "fatal error: adapter flush timed out");

    auto first = rt->block_on(bus->shutdown_via_ref());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display(), "fatal error: adapter shutdown timed out");
    EXPECT_FALSE(bus->is_shutdown_completed());
    EXPECT_EQ(bus->worker_count(), 0u);

    // A later caller waits for a completion that never comes.
    auto second = rt->block_on(bus->shutdown_via_ref());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), AdapterError::Kind::Transient);
    EXPECT_EQ(second.error().message(),
              "shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before shutdown_completed "
              "flipped. The bus IS shutting down; poll is_shutdown_completed() if you need a hard barrier.");
    a->release.fire();
}

TEST(EventBus, ShutdownDeliversWhatWasIngestedAndRefusesAfterwards) {
    auto rt = test::make_runtime(2);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    auto c = small_config(1);
    c.batch.max_delay = std::chrono::hours(1);  // only the final step closes the batch
    c.batch.min_size = c.batch.max_size = 100000;
    c.ring_buffer_capacity = 1 << 17;
    auto bus = make_bus(*rt, c, std::move(adapter));
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(bus->ingest_raw(test::raw_event("{}")).has_value());

    // Two callers at once: one performs the shutdown, the other waits for it.
    std::optional<AdapterResult<>> other;
    std::thread t([&] { other = rt->block_on(bus->shutdown_via_ref()); });
    EXPECT_TRUE(rt->block_on(bus->shutdown_via_ref()).has_value());
    t.join();
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->has_value());
    EXPECT_TRUE(bus->is_shutdown_completed());
    EXPECT_EQ(a->shutdown_calls.load(), 1);
    EXPECT_GE(a->flush_calls.load(), 1);

    // The final batch is counted by the bus, not by the shard.
    EXPECT_EQ(a->events.load(), 500u);
    EXPECT_EQ(bus->counters().batches_dispatched.load(), 1u);
    EXPECT_EQ(bus->counters().events_dispatched.load(), 500u);
    EXPECT_EQ(bus->shard_totals().batches_dispatched, 0u);

    // Refused from now on, and no counter moves.
    const auto ingested = bus->counters().events_ingested.load();
    const auto dropped = bus->counters().events_dropped.load();
    EXPECT_EQ(bus->ingest_raw(test::raw_event("{}")).error(), IngestError::shutting_down());
    EXPECT_EQ(bus->ingest(json::Json::object()).error(), IngestError::shutting_down());
    EXPECT_EQ(bus->ingest_batch({json::Json::object()}), 0u);
    EXPECT_EQ(bus->ingest_raw_batch({test::raw_event("{}")}), 0u);
    EXPECT_EQ(bus->counters().events_ingested.load(), ingested);
    EXPECT_EQ(bus->counters().events_dropped.load(), dropped);
    EXPECT_TRUE(rt->block_on(bus->shutdown_via_ref()).has_value());  // already complete: at once

    auto counters = bus->shared_counters();
    bus.reset();  // releasing after a completed shutdown adds nothing
    EXPECT_EQ(counters->events_dropped.load(), dropped);
    EXPECT_FALSE(counters->loss_recorded.load());
}

TEST(EventBus, UnroutableEventsCountDifferentlyPerIngestPath) {
    auto rt = test::make_runtime(2);
    auto bus = make_bus(*rt, small_config(2), std::make_unique<NoopAdapter>());
    for (std::uint16_t i = 0; i < 2; ++i) ASSERT_TRUE(bus->manager()->mapper()->set_active(i, false));
    EXPECT_EQ(bus->ingest_raw(test::raw_event("{}")).error(), IngestError::no_routable_shard());
    EXPECT_EQ(bus->counters().events_dropped.load(), 1u);
    EXPECT_EQ(bus->ingest_raw_batch({test::raw_event("{}"), test::raw_event("[]")}), 0u);
    EXPECT_EQ(bus->counters().events_dropped.load(), 1u);
    EXPECT_EQ(bus->manager()->unroutable(), 3u);
    EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
}

// Fills shard 0's ring of a one-shard bus whose adapter holds the first batch: the shard worker
// waits in that dispatch, and the ring then fills.
struct StuckBus {
    std::shared_ptr<rt::Runtime> rt = test::make_runtime(2);
    ScriptedAdapter* adapter = nullptr;
    std::shared_ptr<Adapter> keep_adapter;  // outlives the bus, for the destructor's release
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<GuardedShard> shard;

    explicit StuckBus(BackpressureMode mode) {
        auto a = std::make_unique<ScriptedAdapter>();
        adapter = a.get();
        adapter->hang_batches = true;
        auto c = small_config(1);
        c.backpressure_mode = mode;
        c.batch.adaptive = false;
        c.batch.min_size = c.batch.max_size = 1;
        bus = make_bus(*rt, c, std::move(a));
        keep_adapter = bus->adapter();
        shard = bus->manager()->shard(0);
    }
    ~StuckBus() {
        adapter->release.fire();
        if (bus) (void)rt->block_on(EventBus::shutdown(std::move(bus)));
    }
    std::uint64_t ring_len() {
        std::lock_guard lk(shard->mutex);
        return shard->shard->len();
    }
    // Ingests one event and waits until the shard worker hangs in dispatching it (from then on it
    // takes nothing out), then fills the ring to capacity - 1 events; false if that never happens.
    bool fill() {
        if (!bus->ingest_raw(test::raw_event("{}"))) return false;
        for (int i = 0; i < 60'000 && adapter->active_batches.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (adapter->active_batches.load() == 0) return false;
        while (ring_len() < 1023)
            if (!bus->ingest_raw(test::raw_event("{}"))) return false;
        return true;
    }
};

TEST(EventBus, BackpressureModesOnAFullRing) {
    struct Case {
        BackpressureMode mode;
        std::optional<IngestError> refusal;
    };
    for (const Case& c : {Case{BackpressureMode::drop_newest(), IngestError::backpressure()},
                          Case{BackpressureMode::fail_producer(), IngestError::backpressure()},
                          Case{BackpressureMode::sample(10), IngestError::sampled()},
                          Case{BackpressureMode::drop_oldest(), std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(c.mode.kind));
        StuckBus s(c.mode);
        ASSERT_TRUE(s.fill());
        const auto& bc = s.bus->counters();
        const auto& sc = *s.shard->shard->counters();
        const auto bus_ingested = bc.events_ingested.load(), bus_dropped = bc.events_dropped.load();
        const auto shard_dropped = sc.events_dropped.load();
        auto r = s.bus->ingest_raw(test::raw_event("{\"last\":1}"));
        EXPECT_EQ(sc.events_dropped.load(), shard_dropped + 1);
        if (c.refusal) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.refusal);
            EXPECT_EQ(bc.events_dropped.load(), bus_dropped + 1);
            EXPECT_EQ(bc.events_ingested.load(), bus_ingested);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(bc.events_ingested.load(), bus_ingested + 1);
            EXPECT_EQ(bc.events_dropped.load(), bus_dropped);
        }
        // Only an evicted event was accepted and will never be dispatched.
        EXPECT_EQ(s.bus->manager()->undispatchable(), c.refusal ? 0u : 1u);
    }
}

// Released without shutdown: the events still in the rings count as dropped.
TEST(EventBus, TeardownCountsUndeliveredEvents) {
    StuckBus s(BackpressureMode::drop_newest());
    ASSERT_TRUE(s.fill());
    auto counters = s.bus->shared_counters();
    std::weak_ptr<ShardManager> manager = s.bus->manager();
    const auto dropped = counters->events_dropped.load();
    s.bus.reset();
    EXPECT_EQ(counters->events_dropped.load(), dropped + 1023);
    EXPECT_TRUE(counters->loss_recorded.load());

    // The workers, not awaited by teardown, wind down on their own once the adapter answers,
    // and release the shards.
    s.shard.reset();
    s.adapter->release.fire();
    for (int i = 0; i < 10000 && !manager.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(manager.expired());
}

// Producers ingest while shutdown starts: every event is delivered, counted as dropped, or
// refused to its producer.
TEST(EventBus, ConcurrentIngestDuringShutdownLosesNothing) {
    auto rt = test::make_runtime(4);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    auto c = small_config(4);
    c.backpressure_mode = BackpressureMode::drop_newest();
    auto bus = make_bus(*rt, c, std::move(adapter));

    constexpr int kProducers = 4;
    std::atomic<std::uint64_t> accepted{0}, refused_full{0}, refused_shutdown{0};
    std::atomic<bool> go{false};
    std::atomic<int> started{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            ++started;
            while (!go.load()) std::this_thread::yield();
            // Until shutdown refuses them: a fixed count can run out before the drain has taken
            // enough on a busy machine, and the wait for it below would never end.
            for (std::uint64_t i = 0;; ++i) {
                auto r = bus->ingest_raw(test::raw_event("{\"p\":" + std::to_string(p) + ",\"i\":" + std::to_string(i) + "}"));
                if (r) {
                    ++accepted;
                } else if (r.error() == IngestError::shutting_down()) {
                    ++refused_shutdown;
                    break;
                } else {
                    ++refused_full;
                }
            }
        });
    }
    while (started.load() < kProducers) std::this_thread::yield();
    go.store(true);
    while (accepted.load() < 20'000) std::this_thread::yield();
    ASSERT_TRUE(rt->block_on(bus->shutdown_via_ref()).has_value());
    for (auto& t : producers) t.join();

    const auto& bc = bus->counters();
    EXPECT_GT(refused_shutdown.load() + accepted.load(), 0u);
    EXPECT_EQ(bc.events_ingested.load(), accepted.load());
    EXPECT_EQ(bc.events_dropped.load(), refused_full.load());
    EXPECT_EQ(bc.events_dispatched.load(), accepted.load());
    EXPECT_EQ(a->events.load(), accepted.load());
    EXPECT_FALSE(bc.loss_recorded.load());
    EXPECT_EQ(bus->manager()->total_len(), 0u);
}

// Eight producers race shutdown in each mode: every accepted event is dispatched, or evicted by
// drop-oldest and counted as never to be dispatched; nothing is lost silently.
TEST(EventBus, EightProducersRacingShutdownAccountForEveryEvent) {
    for (BackpressureMode mode : {BackpressureMode::drop_newest(), BackpressureMode::drop_oldest()}) {
        SCOPED_TRACE(static_cast<int>(mode.kind));
        auto rt = test::make_runtime(4);
        auto adapter = std::make_unique<ScriptedAdapter>();
        auto* a = adapter.get();
        auto c = small_config(3);
        c.backpressure_mode = mode;
        auto bus = make_bus(*rt, c, std::move(adapter));

        constexpr int kProducers = 8;
        std::atomic<std::uint64_t> accepted{0}, refused_full{0};
        std::atomic<int> started{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                ++started;
                for (std::uint64_t i = 0;; ++i) {  // until shutdown refuses them, as above
                    auto r = bus->ingest_raw(test::raw_event("{\"p\":" + std::to_string(p) + ",\"i\":" + std::to_string(i) + "}"));
                    if (r) {
                        ++accepted;
                    } else if (r.error() == IngestError::shutting_down()) {
                        break;
                    } else {
                        ++refused_full;
                    }
                }
            });
        }
        while (started.load() < kProducers || accepted.load() < 5'000) std::this_thread::yield();
        ASSERT_TRUE(rt->block_on(bus->shutdown_via_ref()).has_value());
        for (auto& t : producers) t.join();

        const auto& bc = bus->counters();
        const std::uint64_t evicted = bus->manager()->undispatchable();
        EXPECT_EQ(bc.events_ingested.load(), accepted.load());
        EXPECT_EQ(bc.events_dropped.load(), refused_full.load());
        EXPECT_EQ(bc.events_dispatched.load() + evicted, accepted.load());
        EXPECT_EQ(a->events.load(), bc.events_dispatched.load());
        EXPECT_EQ(bus->shard_totals().events_dropped, refused_full.load() + evicted);
        EXPECT_FALSE(bc.loss_recorded.load());
        EXPECT_EQ(bus->manager()->total_len(), 0u);
    }
}

// An idle bus parks every drain worker; an event wakes its shard's worker, which delivers it and
// parks again.
TEST(EventBus, IdleDrainWorkersPark) {
    auto rt = test::make_runtime(2);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    auto bus = make_bus(*rt, small_config(4), std::move(adapter));
    auto all_parked = [&] {
        for (int i = 0; i < 10'000; ++i) {
            bool parked = true;
            for (std::uint16_t id = 0; id < 4; ++id) parked = parked && bus->manager()->shard(id)->drain_parked.load();
            if (parked) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    ASSERT_TRUE(all_parked());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(bus->ingest_raw(test::raw_event("{\"round\":" + std::to_string(round) + "}")).has_value());
        ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
        EXPECT_EQ(a->events.load(), static_cast<std::uint64_t>(round + 1));
        ASSERT_TRUE(all_parked());
    }
    EXPECT_TRUE(rt->block_on(EventBus::shutdown(std::move(bus))).has_value());
}

// The largest shard count builds, carries events and shuts down. Only the workers of shards that
// saw an event ever run: the others are held unstarted and dropped by the shutdown.
TEST(EventBus, LargestShardCount) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps state for every lock and task: 65,535 shards need more memory than a test machine has.
    GTEST_SKIP() << "too large under ThreadSanitizer";
#endif
    auto rt = test::make_runtime(4);
    auto adapter = std::make_unique<ScriptedAdapter>();
    auto* a = adapter.get();
    auto bus = make_bus(*rt, small_config(65535), std::move(adapter));
    EXPECT_EQ(bus->num_shards(), 65535);
    EXPECT_EQ(bus->ingest_raw_batch(raw_events(1000)), 1000u);
    ASSERT_TRUE(rt->block_on(bus->flush()).has_value());
    EXPECT_EQ(a->events.load(), 1000u);
    std::size_t used = 0, started_idle = 0, held_used = 0;
    for (const auto& g : bus->manager()->table().shards) {
        const bool has_events = g->shard->counters()->events_ingested.load() > 0;
        used += has_events;
        started_idle += !has_events && !g->worker.pending();
        held_used += has_events && g->worker.pending();
    }
    EXPECT_GT(used, 500u);
    EXPECT_EQ(started_idle, 0u);
    EXPECT_EQ(held_used, 0u);
    EXPECT_TRUE(rt->block_on(bus->shutdown_via_ref()).has_value());
    EXPECT_EQ(a->events.load(), 1000u);
    std::size_t still_held = 0;
    for (const auto& g : bus->manager()->table().shards) still_held += g->worker.pending();
    EXPECT_EQ(still_held, 0u);
}

}  // namespace
}  // namespace kiv
