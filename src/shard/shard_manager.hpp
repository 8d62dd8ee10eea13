#pragma once
// The shards of one bus, shard selection and ingest with the backpressure mode.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "event/config.hpp"
#include "event/error.hpp"
#include "event/event.hpp"
#include "shard/shard.hpp"
#include "util/json.hpp"

namespace kiv {

class ScalingError {
public:
    enum class Kind : std::uint8_t { InvalidPolicy, CreationFailed };
    ScalingError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    std::string display() const;

private:
    Kind kind_;
    std::string message_;
};

// The id that stands for "no shard".
inline constexpr std::uint16_t kNoShard = 0xFFFF;

// The scaling mapper: a load and an active flag per shard, read on every selection.
// The bus never changes them; set_load/set_active exist for inspection and tests.
class ShardMapper {
public:
    ShardMapper(ScalingPolicy policy, std::uint16_t num_shards);

    const ScalingPolicy& policy() const noexcept { return policy_; }
    std::size_t size() const noexcept { return n_; }
    bool has_entry(std::uint16_t shard_id) const noexcept;

    // Among the active shards whose load is within 0.1 of the least loaded one, the candidate
    // chosen by the high 64 bits of hash x count; kNoShard when no shard is active.
    std::uint16_t select(std::uint64_t hash) const noexcept {
        const std::uint64_t v1 = version_.load(std::memory_order_acquire);
        if (!(v1 & 1) && uniform_.load(std::memory_order_relaxed) && n_ != 0) {
            const auto pick = static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * n_) >> 64);
            const std::uint16_t id = entries_[pick].shard_id;
            std::atomic_thread_fence(std::memory_order_acquire);
            if (version_.load(std::memory_order_relaxed) == v1) return id;
        }
        return select_slow(hash);
    }

    bool set_load(std::uint16_t shard_id, double load) noexcept;
    bool set_active(std::uint16_t shard_id, bool active) noexcept;

private:
    struct Entry {
        std::uint16_t shard_id = 0;
        std::atomic<double> load{0.0};
        std::atomic<bool> active{true};
    };
    template <class F>
    bool modify(std::uint16_t shard_id, F&& f) noexcept;
    std::uint16_t select_slow(std::uint64_t hash) const noexcept;

    ScalingPolicy policy_;
    std::size_t n_;
    std::unique_ptr<Entry[]> entries_;
    // Writers are rare: a sequence lock keeps the per-event read path free of shared writes.
    mutable std::atomic<std::uint64_t> version_{0};
    // True while every entry is active with the same load: selection is then the hash's
    // candidate among all entries, without scanning them.
    std::atomic<bool> uniform_{true};
    std::mutex write_mutex_;
};

struct ShardTable {
    static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

    std::vector<std::shared_ptr<GuardedShard>> shards;      // id order; position = index
    std::vector<std::shared_ptr<ShardCounters>> counters;   // the same records the shards hold
    std::vector<std::uint32_t> index;                       // shard id -> position (kAbsent: none)

    // Builds the table from shards given in id order.
    static std::shared_ptr<const ShardTable> make(std::vector<std::shared_ptr<GuardedShard>> shards);
};

class ShardManager {
public:
    // A fixed set of shards without a mapper. Fails only when the rings cannot be allocated.
    static std::expected<std::shared_ptr<ShardManager>, ScalingError> create(
        std::uint16_t num_shards, std::size_t capacity, BackpressureMode mode);
    // With the scaling mapper (the default of a bus).
    static std::expected<std::shared_ptr<ShardManager>, ScalingError> with_mapper(
        std::uint16_t num_shards, std::size_t capacity, BackpressureMode mode, const ScalingPolicy& policy);

    // 0xFFFF stands for no shard.
    std::uint16_t select_shard_by_hash(std::uint64_t hash) const noexcept;
    // The table position of a shard id.
    std::optional<std::size_t> position_of(std::uint16_t shard_id) const noexcept {
        const ShardTable& t = *table_;
        std::size_t pos = shard_id;
        if (mapper_) {
            if (shard_id >= t.index.size() || t.index[shard_id] == ShardTable::kAbsent) return std::nullopt;
            pos = t.index[shard_id];
        }
        if (pos >= t.shards.size()) return std::nullopt;
        return pos;
    }

    // The caller holds the shard's (producers') lock. clock_reading: the shard clock read by the caller (0: read it now).
    // evicted: raised by one for each accepted event that drop-oldest pushes out (may be null).
    // consumers_held: the caller also holds the shard's hold_consumers().
    static IngestResult<Ingested> push_with_backpressure(BackpressureMode::Kind mode, Shard& shard,
                                                         std::uint16_t shard_id, Bytes raw,
                                                         std::uint64_t clock_reading = 0,
                                                         std::atomic<std::uint64_t>* evicted = nullptr,
                                                         bool consumers_held = false) noexcept;

    // Selects the shard for hash and pushes under its lock (no shard: counted as unroutable).
    IngestResult<Ingested> push_raw(std::uint64_t hash, Bytes raw) noexcept;
    // Compact JSON text with members sorted by key, hashed, selected and pushed.
    IngestResult<Ingested> ingest(const json::Json& value) noexcept;
    // Groups the events by shard and pushes each group under one lock, shards in table order.
    // Returns (accepted, unroutable).
    std::pair<std::size_t, std::size_t> ingest_raw_batch(std::vector<RawEvent> events) noexcept;

    std::shared_ptr<GuardedShard> shard(std::uint16_t shard_id) const noexcept;
    std::vector<std::uint16_t> shard_ids() const;

    const ShardTable& table() const noexcept { return *table_; }
    std::uint16_t num_shards() const noexcept { return num_shards_.load(std::memory_order_acquire); }
    std::uint64_t unroutable() const noexcept { return unroutable_.load(std::memory_order_relaxed); }
    // Accepted events that will never reach the adapter: pushed out of a full ring by drop-oldest,
    // or in a batch whose dispatch failed for good (reported by the shard workers).
    std::uint64_t undispatchable() const noexcept { return undispatchable_.load(std::memory_order_relaxed); }
    void add_undispatchable(std::uint64_t n) noexcept { undispatchable_.fetch_add(n, std::memory_order_relaxed); }
    BackpressureMode backpressure_mode() const noexcept { return mode_; }
    std::size_t ring_capacity() const noexcept { return capacity_; }
    // Present when built with a scaling policy.
    const std::shared_ptr<ShardMapper>& mapper() const noexcept { return mapper_; }

    // Sum of the rings' lengths.
    std::uint64_t total_len() const;
    // True when every ring is empty.
    bool all_empty() const;

private:
    ShardManager(BackpressureMode mode, std::size_t capacity, std::shared_ptr<const ShardTable> table,
                 std::shared_ptr<ShardMapper> mapper, std::uint16_t num_shards);
    static std::expected<std::vector<std::shared_ptr<GuardedShard>>, ScalingError> make_shards(
        std::uint16_t num_shards, std::size_t capacity, const ShardMapper* mapper);

    BackpressureMode mode_;
    std::size_t capacity_;
    // Published once at creation and never swapped: readers use it without locking or reference counting.
    const std::shared_ptr<const ShardTable> table_;
    std::shared_ptr<ShardMapper> mapper_;
    std::atomic<std::uint64_t> unroutable_{0};
    std::atomic<std::uint64_t> undispatchable_{0};
    std::atomic<std::uint16_t> num_shards_;
};

}  // namespace kiv
