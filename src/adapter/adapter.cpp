/*
 * Awaits each operation on the owned inner adapter and returns its result, errors included; the
 * wrapper must outlive every task it hands out.
 */
#include "adapter/adapter.hpp"

namespace kiv {

rt::Task<AdapterResult<>> BoxedAdapter::init() { co_return co_await inner_->init(); }

// Moved, not copied: a caller that may offer the batch again keeps its own copy.
rt::Task<AdapterResult<>> BoxedAdapter::on_batch(Batch batch) { co_return co_await inner_->on_batch(std::move(batch)); }

rt::Task<AdapterResult<>> BoxedAdapter::flush() { co_return co_await inner_->flush(); }

rt::Task<AdapterResult<>> BoxedAdapter::shutdown() { co_return co_await inner_->shutdown(); }

rt::Task<AdapterResult<ShardPollResult>> BoxedAdapter::poll_shard(std::uint16_t shard_id,
                                                                  std::optional<std::string> after,
                                                                  std::size_t limit) {
    // An absent cursor is passed on still absent.
    co_return co_await inner_->poll_shard(shard_id, std::move(after), limit);
}

rt::Task<bool> BoxedAdapter::is_healthy() { co_return co_await inner_->is_healthy(); }

}  // namespace kiv
