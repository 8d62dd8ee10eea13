#pragma once
// The contract between the event bus and its one storage adapter.
//
// init is called exactly once, before any other operation and before the adapter is shared.
// Every later operation may be called from several tasks at once (batch workers of different
// shards, pollers, flush, shutdown), so an adapter keeps its mutable state behind its own locks
// or atomics. on_batch is called one call at a time per shard; a timed-out call is cancelled
// before it is offered again.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/error.hpp"
#include "event/event.hpp"
#include "runtime/task.hpp"

namespace kiv {

class Adapter {
public:
    virtual ~Adapter() = default;

    virtual rt::Task<AdapterResult<>> init() = 0;
    // Success means the batch is delivered. On failure the bus may offer an equal copy again.
    virtual rt::Task<AdapterResult<>> on_batch(Batch batch) = 0;
    // Makes delivered batches durable or sent.
    virtual rt::Task<AdapterResult<>> flush() = 0;
    // Releases connections and tasks; called once, after flush.
    virtual rt::Task<AdapterResult<>> shutdown() = 0;
    // Up to limit events of the shard after `after` (absent: from the beginning).
    virtual rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t shard_id,
                                                                std::optional<std::string> after,
                                                                std::size_t limit) = 0;
    // Events a poll took from the shard but cut off at its limit, in the shard's order. An adapter
    // whose polls remove what they return keeps them to serve first; the others ignore them.
    virtual void give_back(std::uint16_t shard_id, std::vector<StoredEvent> events) {
        (void)shard_id;
        (void)events;
    }
    // The largest event on_batch can carry. The bus drops a larger event before dispatch and
    // counts it, so that it costs only itself and not the batch it came in.
    virtual std::size_t max_event_size() const noexcept { return std::numeric_limits<std::size_t>::max(); }
    // "noop", "redis" or "kiv".
    virtual std::string_view name() const noexcept = 0;
    // Whether the adapter is usable now; never fails.
    virtual rt::Task<bool> is_healthy() = 0;
};

// An adapter object of any kind handed in by a host; forwards every operation unchanged.
class BoxedAdapter final : public Adapter {
public:
    explicit BoxedAdapter(std::unique_ptr<Adapter> inner) noexcept : inner_(std::move(inner)) {}

    rt::Task<AdapterResult<>> init() override;
    rt::Task<AdapterResult<>> on_batch(Batch batch) override;
    rt::Task<AdapterResult<>> flush() override;
    rt::Task<AdapterResult<>> shutdown() override;
    rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t shard_id, std::optional<std::string> after,
                                                        std::size_t limit) override;
    void give_back(std::uint16_t shard_id, std::vector<StoredEvent> events) override {
        inner_->give_back(shard_id, std::move(events));
    }
    std::size_t max_event_size() const noexcept override { return inner_->max_event_size(); }
    std::string_view name() const noexcept override { return inner_->name(); }
    rt::Task<bool> is_healthy() override;

    Adapter& inner() noexcept { return *inner_; }

private:
    std::unique_ptr<Adapter> inner_;
};

}  // namespace kiv
