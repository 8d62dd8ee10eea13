/*
 * Keeps two running totals, raised by on_batch, and one flag, set by init and read by is_healthy;
 * all three are atomic, so they can be read while batches arrive on another thread.
 */
#pragma once
// The adapter that accepts every batch and stores nothing.
#include <atomic>
#include <cstdint>

#include "adapter/adapter.hpp"

namespace kiv {

class NoopAdapter final : public Adapter {
public:
    rt::Task<AdapterResult<>> init() override;
    rt::Task<AdapterResult<>> on_batch(Batch batch) override;
    rt::Task<AdapterResult<>> flush() override;
    rt::Task<AdapterResult<>> shutdown() override;
    rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t shard_id, std::optional<std::string> after,
                                                        std::size_t limit) override;
    std::string_view name() const noexcept override { return "noop"; }
    rt::Task<bool> is_healthy() override;

    // The totals are raised one after the other, so a read during on_batch may count a batch whose
    // events are not yet in events().
    std::uint64_t batches() const noexcept { return batches_.load(std::memory_order_relaxed); }
    std::uint64_t events() const noexcept { return events_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> batches_{0};
    std::atomic<std::uint64_t> events_{0};
    std::atomic<bool> initialized_{false};
};

}  // namespace kiv
