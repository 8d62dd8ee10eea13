#pragma once
// The event bus: shards with ring buffers, a worker per shard that batches and dispatches, and one adapter.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "adapter/adapter.hpp"
#include "bus/in_flight.hpp"
#include "event/config.hpp"
#include "event/counters.hpp"
#include "event/error.hpp"
#include "event/event.hpp"
#include "consumer/poll.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/json.hpp"

namespace kiv::rt {
class Runtime;
}

namespace kiv {

class ShardManager;
class SettleWatchers;
struct ShardCounters;
struct BusFlags;
struct BusWorkers;

class EventBus {
public:
    // Builds the adapter the configuration names, then continues as create_with_adapter.
    // Must run on `runtime`, which hosts the workers; keep the runtime alive longer than the bus.
    static rt::Task<std::expected<std::shared_ptr<EventBus>, AdapterError>> create(rt::Runtime& runtime,
                                                                                   EventBusConfig config);
    // With an adapter object of the caller's; the configuration's adapter choice is only validated.
    static rt::Task<std::expected<std::shared_ptr<EventBus>, AdapterError>> create_with_adapter(
        rt::Runtime& runtime, EventBusConfig config, std::unique_ptr<Adapter> adapter);

    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;
    // Teardown: without a completed shutdown, the events still in the rings count as dropped.
    ~EventBus();

    IngestResult<Ingested> ingest_raw(RawEvent event) noexcept;
    IngestResult<Ingested> ingest(const json::Json& value) noexcept;
    // The number of events accepted.
    std::size_t ingest_batch(const std::vector<json::Json>& values) noexcept;
    std::size_t ingest_raw_batch(std::vector<RawEvent> events) noexcept;

    // Reads events back from the adapter across all shards (see consumer::poll_merge). The task keeps
    // its own reference to the adapter, so it may outlive this call's caller.
    rt::Task<consumer::PollResult> poll(consumer::ConsumeRequest request) const {
        return consumer::poll_merge(adapter_, poll_shard_ids_, std::move(request));
    }

    // Waits until every event accepted before the call has been dispatched or counted as lost
    // (at most 5 s; running out of time is not an error), then flushes the adapter.
    rt::Task<AdapterResult<>> flush();
    // Stops the bus once; other callers wait (up to 10 s) for that shutdown to complete.
    rt::Task<AdapterResult<>> shutdown_via_ref();
    // Shuts the bus down and releases the caller's reference.
    static rt::Task<AdapterResult<>> shutdown(std::shared_ptr<EventBus> bus);

    const EventBusConfig& config() const noexcept { return config_; }
    const BusCounters& counters() const noexcept { return *counters_; }
    // The counters outlive the bus for whoever keeps this reference (statistics after release).
    std::shared_ptr<const BusCounters> shared_counters() const noexcept { return counters_; }
    const std::shared_ptr<Adapter>& adapter() const noexcept { return adapter_; }
    const std::shared_ptr<ShardManager>& manager() const noexcept { return manager_; }
    std::uint16_t num_shards() const noexcept;
    // The shard ids in the order the poll side uses them.
    const std::vector<std::uint16_t>& poll_shard_ids() const noexcept { return poll_shard_ids_; }
    std::uint64_t producer_nonce() const noexcept { return producer_nonce_; }
    bool is_shutdown_started() const noexcept;
    bool is_shutdown_completed() const noexcept { return shutdown_completed_.load(std::memory_order_acquire); }

    // Sums of the shards' counters.
    struct ShardTotals {
        std::uint64_t events_ingested = 0;
        std::uint64_t events_dropped = 0;
        std::uint64_t batches_dispatched = 0;
    };
    ShardTotals shard_totals() const noexcept;
    // Shard workers still held by the bus.
    std::size_t worker_count() const;

private:
    struct Private {};

public:
    EventBus(Private, EventBusConfig config, std::shared_ptr<Adapter> adapter, std::shared_ptr<ShardManager> manager,
             std::uint64_t nonce);

private:
    // The batch path shared by both batch entries; `unserialisable` values count as refused.
    std::size_t ingest_events(std::vector<RawEvent> events, std::size_t unserialisable) noexcept;

    // Wakes every shard worker, parked or not, so that it sees the flags. drop_unstarted: a worker
    // that never had its first wake is destroyed unrun instead (its ring never held an event).
    void wake_shard_workers(bool drop_unstarted) noexcept;

    EventBusConfig config_;
    std::shared_ptr<ShardManager> manager_;
    std::shared_ptr<Adapter> adapter_;
    std::shared_ptr<BusFlags> flags_;
    std::shared_ptr<BusCounters> counters_;
    std::shared_ptr<SettleWatchers> settle_watchers_;
    std::vector<std::uint16_t> poll_shard_ids_;
    std::unique_ptr<BusWorkers> workers_;
    InFlightGuard in_flight_;
    std::uint64_t producer_nonce_;
    std::atomic<bool> shutdown_completed_{false};
    // Fired with shutdown_completed_, for callers waiting on another caller's shutdown.
    rt::LatchedNotify completed_;
};

}  // namespace kiv
