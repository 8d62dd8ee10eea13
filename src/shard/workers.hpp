#pragma once
// The task of every shard: it takes events out of the ring straight into the open batch and
// dispatches each closed batch to the adapter with retries and back-off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "adapter/adapter.hpp"
#include "event/config.hpp"
#include "event/counters.hpp"
#include "event/event.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shard/shard_manager.hpp"

namespace kiv::rt {
class Runtime;
template <class T>
class JoinHandle;
}  // namespace kiv::rt

namespace kiv {

// The flags the bus shares with its shard workers; read by every ingest call, so kept on a
// cache line of their own.
struct alignas(128) BusFlags {
    std::atomic<bool> shutdown_started{false};
    std::atomic<bool> ingest_quiesced{false};
    // Fired with ingest_quiesced set, so that shard workers waiting for it need not poll.
    rt::LatchedNotify quiesced;

    void set_quiesced() {
        ingest_quiesced.store(true, std::memory_order_release);
        quiesced.fire();
    }
};

// Flush callers waiting for batches to settle. A shard worker that settled a batch wakes every
// caller registered at that moment; with none registered it costs one load.
class SettleWatchers {
public:
    // Registers `n` for as long as the returned guard lives.
    class Registration {
    public:
        Registration(SettleWatchers& w, rt::Notify& n);
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        SettleWatchers& w_;
        rt::Notify& n_;
    };
    // Called after a settle was published (sequentially consistent, like the registration).
    void notify();

private:
    std::atomic<std::size_t> count_{0};
    std::mutex mu_;
    std::vector<rt::Notify*> list_;
};

// Events the shard worker takes out of the ring per pass: main phase, final phase.
inline constexpr std::size_t kDrainChunk = 1000;
inline constexpr std::size_t kFinalDrainChunk = 10000;
// How long a shard worker that found its ring empty waits once before it parks.
inline constexpr std::chrono::microseconds kDrainLinger{100};

struct ShardWorkerParams {
    std::uint16_t shard_id = 0;
    BatchConfig batch;
    Duration adapter_timeout{};
    std::uint32_t dispatch_retries = 0;
    std::uint64_t producer_nonce = 1;
    std::shared_ptr<Adapter> adapter;
    std::shared_ptr<BusCounters> counters;
    std::shared_ptr<ShardManager> manager;
    std::shared_ptr<SettleWatchers> settle_watchers;  // may be null
    std::shared_ptr<BusFlags> flags;
};

// The shard worker's body. Main phase until shutdown starts: takes up to kDrainChunk events per
// pass into the open batch, dispatches every batch that closes (by size, or by max_delay while
// the ring stays empty) and parks while the ring is empty and no batch is open. Then, once ingest
// has quiesced (at most 10 s), final passes of kFinalDrainChunk until the ring is found empty
// twice in a row, and what the batch still holds is dispatched as one last batch. A batch in
// dispatch is finished before the ring is looked at again. A pass that throws is given up and
// counted (worker_rounds_given_up), and the worker goes on with what it had buffered; a batch whose
// delivery threw part way is counted as dropped and settled.
rt::Task<void> run_shard_worker(ShardWorkerParams params);

rt::JoinHandle<void> spawn_shard_worker(rt::Runtime& runtime, ShardWorkerParams params);

// Offers the batch at most retries + 1 times, each call abandoned (and cancelled) after `timeout`.
// Transient, Backpressure and time-outs are retried after a back-off; other errors end it. True when delivered.
rt::Task<bool> dispatch_batch(std::shared_ptr<Adapter> adapter, Batch batch, Duration timeout,
                              std::uint16_t shard_id, std::uint32_t dispatch_retries);

// The wait after failed attempt index `attempt` (0 after the first failure): 100 ms doubled per
// attempt up to 3200 ms, moved within [75 %, 125 %) by a fixed hash of shard and attempt.
std::chrono::milliseconds dispatch_backoff(std::uint16_t shard_id, std::uint32_t attempt) noexcept;

// A time-out usable as a timer duration (deadlines beyond the clock's range become ~30 years).
Duration clamp_timeout(Duration d) noexcept;

}  // namespace kiv
