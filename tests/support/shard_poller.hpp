#pragma once
// A host that polls one shard of a node from a thread of its own until stopped, keeping what it
// took in order (or only counting it): all the time (the host keeps up), or `limit` events every
// `interval` (a slow host). Stream credit comes back as a host takes events, so a windowed stream
// flows only while one polls. What it keeps holds the node's inbound memory (slices a host keeps
// count against the node's cap) unless it keeps only a copy of each event's first `prefix` bytes.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mesh/node.hpp"

namespace kiv::test {

class ShardPoller {
public:
    ShardPoller(mesh::MeshNode& node, std::uint16_t shard, std::size_t limit = 100000,
                std::chrono::microseconds interval = std::chrono::microseconds(0), bool keep = true,
                std::optional<std::size_t> prefix = std::nullopt)
        : thread_([this, &node, shard, limit, interval, keep, prefix] {
              while (!stop_.load()) {
                  auto r = node.poll_shard_now(shard, limit);
                  if (keep && prefix) {
                      for (auto& e : r.events) e.raw = Bytes::copy_from(e.raw.view().substr(0, *prefix));
                  }
                  if (!r.events.empty()) {
                      std::lock_guard lk(mu_);
                      if (keep) {
                          for (auto& e : r.events) events_.push_back(std::move(e));
                      }
                      taken_ += r.events.size();
                  }
                  const auto pause = interval.count() > 0 ? interval
                                     : r.events.empty()   ? std::chrono::microseconds(50)
                                                          : std::chrono::microseconds(0);
                  if (pause.count() > 0) std::this_thread::sleep_for(pause);
              }
          }) {}
    ~ShardPoller() { (void)stop(); }
    ShardPoller(const ShardPoller&) = delete;
    ShardPoller& operator=(const ShardPoller&) = delete;

    std::size_t taken() const {
        std::lock_guard lk(mu_);
        return taken_;
    }
    // What it took and did not hand over yet, in order.
    std::vector<StoredEvent> take() {
        std::lock_guard lk(mu_);
        return std::exchange(events_, {});
    }
    // Stops the thread (once), then take().
    std::vector<StoredEvent> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return take();
    }

private:
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<StoredEvent> events_;
    std::size_t taken_ = 0;
    std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace kiv::test
