#pragma once
// The two tasks of every shard, joined by a bounded channel of event vectors: the drain worker
// moves events out of the ring, the batch worker batches them and dispatches each batch to the
// adapter with retries and back-off.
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
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shard/shard_manager.hpp"

namespace kiv::rt {
class Runtime;
template <class T>
class JoinHandle;
}  // namespace kiv::rt

namespace kiv {

// The flags the bus shares with its drain workers; read by every ingest call, so kept on a
// cache line of their own.
struct alignas(128) BusFlags {
    std::atomic<bool> shutdown_started{false};
    std::atomic<bool> ingest_quiesced{false};
    // Fired with ingest_quiesced set, so that drain workers waiting for it need not poll.
    rt::LatchedNotify quiesced;

    void set_quiesced() {
        ingest_quiesced.store(true, std::memory_order_release);
        quiesced.fire();
    }
};

// Flush callers waiting for batches to settle. A batch worker that settled a batch wakes every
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

using EventVector = std::vector<InternalEvent>;
using EventChannel = rt::Channel<EventVector>;

// Vectors a shard's channel holds before the drain worker waits.
inline constexpr std::size_t kShardChannelCapacity = 1024;
// Events the drain worker moves per pass: main phase, final phase.
inline constexpr std::size_t kDrainChunk = 1000;
inline constexpr std::size_t kFinalDrainChunk = 10000;
// How long a drain worker that found its ring empty waits once before it parks.
inline constexpr std::chrono::microseconds kDrainLinger{100};

// One sending end of a shard's channel. The channel closes when the last sending end is dropped,
// so it stays open until both the drain worker and the bus have let go.
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<EventChannel> ch) noexcept : ch_(std::move(ch)) {}
    ChannelSender(const ChannelSender&) = delete;
    ChannelSender& operator=(const ChannelSender&) = delete;
    ~ChannelSender() {
        if (ch_) ch_->close();
    }
    EventChannel& channel() const noexcept { return *ch_; }

private:
    std::shared_ptr<EventChannel> ch_;
};
using SenderHandle = std::shared_ptr<ChannelSender>;

struct BatchWorkerParams {
    std::uint16_t shard_id = 0;
    BatchConfig batch;
    Duration adapter_timeout{};
    std::uint32_t dispatch_retries = 0;
    std::uint64_t producer_nonce = 1;
    std::shared_ptr<EventChannel> receiver;
    std::shared_ptr<Adapter> adapter;
    std::shared_ptr<BusCounters> counters;
    std::shared_ptr<ShardManager> manager;
    std::shared_ptr<SettleWatchers> settle_watchers;  // may be null
};

// The drain worker's body: main phase until shutdown starts, then (after ingest has quiesced,
// at most 10 s) final passes until the ring is found empty twice in a row.
rt::Task<void> run_drain_worker(std::uint16_t shard_id, std::shared_ptr<ShardManager> manager, SenderHandle sender,
                                std::shared_ptr<BusFlags> flags);
// The batch worker's body: receives vectors until the channel closes, then dispatches what it holds.
rt::Task<void> run_batch_worker(BatchWorkerParams params);

rt::JoinHandle<void> spawn_drain_worker_for_shard(rt::Runtime& runtime, std::uint16_t shard_id,
                                                  std::shared_ptr<ShardManager> manager, SenderHandle sender,
                                                  std::shared_ptr<BusFlags> flags);
rt::JoinHandle<void> spawn_batch_worker(rt::Runtime& runtime, BatchWorkerParams params);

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
