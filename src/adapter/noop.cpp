/*
 * Each call succeeds without waiting: a batch is counted and dropped, a poll gives a default-made
 * result whatever its arguments, and health tells whether init has run.
 */
#include "adapter/noop.hpp"

namespace kiv {

rt::Task<AdapterResult<>> NoopAdapter::init() {
    initialized_.store(true, std::memory_order_release);
    co_return AdapterResult<>{};
}

rt::Task<AdapterResult<>> NoopAdapter::on_batch(Batch batch) {
    batches_.fetch_add(1, std::memory_order_relaxed);
    // The size is taken before the clear below, which would make it 0: a batch of 3 events adds 3
    // here.
    events_.fetch_add(batch.events.size(), std::memory_order_relaxed);
    batch.events.clear();
    co_return AdapterResult<>{};
}

rt::Task<AdapterResult<>> NoopAdapter::flush() { co_return AdapterResult<>{}; }

rt::Task<AdapterResult<>> NoopAdapter::shutdown() { co_return AdapterResult<>{}; }

rt::Task<AdapterResult<ShardPollResult>> NoopAdapter::poll_shard(std::uint16_t, std::optional<std::string>,
                                                                 std::size_t) {
    co_return ShardPollResult{};
}

rt::Task<bool> NoopAdapter::is_healthy() { co_return initialized_.load(std::memory_order_acquire); }

}  // namespace kiv
