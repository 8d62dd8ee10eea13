#pragma once
// Per-node heartbeat bookkeeping: when each peer was last heard from and whether it is healthy,
// suspect or failed. A node that turns failed is reported once to the failure callback; a failed
// node that sends a heartbeat again is counted as recovered and reported to the recovery callback.
// Callbacks run with none of the detector's locks held, so they may call back into it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "transport/address.hpp"
#include "util/keyed_id_hash.hpp"
#include "util/rw_spin_lock.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {

struct FailureDetectorConfig {
    // Silence longer than this counts as missed heartbeats (0 counts as 1 ns).
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
    // Kept for callers that hand it over; nothing reads it.
    std::chrono::nanoseconds secondary_timeout = std::chrono::seconds(60);
    std::uint32_t failure_threshold = 3;
    std::uint32_t suspicion_threshold = 2;
};

enum class NodeStatus : std::uint8_t { Healthy = 0, Suspect = 1, Failed = 2 };

struct NodeState {
    std::chrono::steady_clock::time_point last_heartbeat;
    std::chrono::steady_clock::time_point first_seen;
    SocketAddr address;  // as given with the first heartbeat
    std::uint32_t missed = 0;
    NodeStatus status = NodeStatus::Healthy;
    std::uint64_t heartbeat_count = 0;
};

class FailureDetector {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::shared_ptr<const std::function<void(std::uint64_t)>>;

    explicit FailureDetector(FailureDetectorConfig config) : config_(config) {}
    static std::shared_ptr<FailureDetector> with_config(FailureDetectorConfig config) {
        return std::make_shared<FailureDetector>(config);
    }
    FailureDetector(const FailureDetector&) = delete;
    FailureDetector& operator=(const FailureDetector&) = delete;

    void set_on_failure(Callback cb);
    void set_on_recovery(Callback cb);

    // Records a heartbeat from `node`: healthy again, missed 0; the first heartbeat keeps its address.
    void heartbeat(std::uint64_t node, const SocketAddr& addr) { heartbeat_at(node, addr, Clock::now()); }
    void heartbeat_at(std::uint64_t node, const SocketAddr& addr, Clock::time_point now);

    // Re-evaluates every node against `now` and reports the nodes that turned failed, every one of
    // them even when the callback throws for one; the first throw is rethrown after the last.
    void check_all() { check_all_at(Clock::now()); }
    void check_all_at(Clock::time_point now);

    std::vector<std::uint64_t> failed_nodes() const;
    // Whether the node is failed now; without a failed node this reads one counter only.
    bool is_failed(std::uint64_t node) const;
    bool any_failed() const noexcept { return failed_now_.load(std::memory_order_acquire) != 0; }
    void remove(std::uint64_t node);
    std::optional<NodeState> state(std::uint64_t node) const { return nodes_.get(node); }
    std::size_t size() const { return nodes_.size(); }

    std::uint64_t failures() const noexcept { return failures_.load(std::memory_order_relaxed); }
    std::uint64_t recoveries() const noexcept { return recoveries_.load(std::memory_order_relaxed); }
    const FailureDetectorConfig& config() const noexcept { return config_; }

private:
    Callback callback(const Callback& slot) const;

    const FailureDetectorConfig config_;
    ShardedMap<std::uint64_t, NodeState, KeyedIdHash, 16, RwSpinLock, boost::unordered_flat_map> nodes_;
    mutable std::mutex callbacks_mu_;
    Callback on_failure_;
    Callback on_recovery_;
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> recoveries_{0};
    // Entries whose status is Failed, changed with the status under the entry's lock.
    std::atomic<std::size_t> failed_now_{0};
};

}  // namespace kiv::transport
