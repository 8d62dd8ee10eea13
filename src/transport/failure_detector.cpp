#include "transport/failure_detector.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <tuple>
#include <utility>

namespace kiv::transport {

void FailureDetector::set_on_failure(Callback cb) {
    std::lock_guard lk(callbacks_mu_);
    on_failure_ = std::move(cb);
}

void FailureDetector::set_on_recovery(Callback cb) {
    std::lock_guard lk(callbacks_mu_);
    on_recovery_ = std::move(cb);
}

FailureDetector::Callback FailureDetector::callback(const Callback& slot) const {
    std::lock_guard lk(callbacks_mu_);
    return slot;
}

void FailureDetector::heartbeat_at(std::uint64_t node, const SocketAddr& addr, Clock::time_point now) {
    bool inserted = false;
    const bool was_failed = nodes_.with_or_emplace(
        node,
        [&](NodeState& s) {
            if (inserted) return false;
            const bool failed = s.status == NodeStatus::Failed;
            if (failed) failed_now_.fetch_sub(1, std::memory_order_acq_rel);
            s.last_heartbeat = now;
            s.missed = 0;
            ++s.heartbeat_count;
            s.status = NodeStatus::Healthy;
            return failed;
        },
        [&] {
            inserted = true;
            return std::make_tuple(NodeState{now, now, addr, 0, NodeStatus::Healthy, 1});
        });
    if (!was_failed) return;
    recoveries_.fetch_add(1, std::memory_order_relaxed);
    if (auto cb = callback(on_recovery_)) (*cb)(node);
}

void FailureDetector::check_all_at(Clock::time_point now) {
    const auto limit_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(config_.timeout.count(), 0));
    const std::uint64_t timeout_ns = std::max<std::uint64_t>(limit_ns, 1);
    std::vector<std::uint64_t> newly_failed;
    nodes_.for_each_mut([&](const std::uint64_t& node, NodeState& s) {
        const auto silence = now > s.last_heartbeat ? now - s.last_heartbeat : Clock::duration::zero();
        const auto silence_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(silence).count());
        if (silence_ns <= limit_ns) return;
        // Saturates: a long silence over a short time-out must not wrap to a small count.
        const std::uint64_t missed = silence_ns / timeout_ns;
        const auto missed32 =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(missed, std::numeric_limits<std::uint32_t>::max()));
        if (missed32 >= config_.failure_threshold && s.status != NodeStatus::Failed) {
            // Listed before it turns failed: with no room to list it, the node stays as it was and
            // the next check reports it, rather than failed and never reported.
            try {
                newly_failed.push_back(node);
            } catch (const std::bad_alloc&) {
                return;
            }
            failed_now_.fetch_add(1, std::memory_order_acq_rel);
            failures_.fetch_add(1, std::memory_order_relaxed);
        }
        s.missed = missed32;
        if (s.missed >= config_.failure_threshold) {
            s.status = NodeStatus::Failed;
        } else if (s.missed >= config_.suspicion_threshold) {
            s.status = NodeStatus::Suspect;
        }
    });
    if (newly_failed.empty()) return;
    auto cb = callback(on_failure_);
    if (!cb) return;
    // Every node is reported even when reporting one throws; the first throw goes on afterwards.
    std::exception_ptr thrown;
    for (const std::uint64_t node : newly_failed) {
        // A heartbeat may have slipped in since the pass: a node that recovered meanwhile is not
        // reported failed after its recovery has been handled.
        bool still_failed = false;
        nodes_.read(node, [&](const NodeState& s) { still_failed = s.status == NodeStatus::Failed; });
        if (!still_failed) continue;
        try {
            (*cb)(node);
        } catch (...) {
            if (!thrown) thrown = std::current_exception();
        }
    }
    if (thrown) std::rethrow_exception(thrown);
}

bool FailureDetector::is_failed(std::uint64_t node) const {
    if (!any_failed()) return false;
    bool failed = false;
    nodes_.read(node, [&](const NodeState& s) { failed = s.status == NodeStatus::Failed; });
    return failed;
}

void FailureDetector::remove(std::uint64_t node) {
    nodes_.erase_key_if(node, [&](const NodeState& s) {
        if (s.status == NodeStatus::Failed) failed_now_.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    });
}

std::vector<std::uint64_t> FailureDetector::failed_nodes() const {
    std::vector<std::uint64_t> out;
    nodes_.for_each([&](const std::uint64_t& node, const NodeState& s) {
        if (s.status == NodeStatus::Failed) out.push_back(node);
    });
    return out;
}

}  // namespace kiv::transport
