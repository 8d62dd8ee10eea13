/*
 * Stands in for a real backend by holding events in memory and serving them page by page to the
 * code under test. Events enter through add or on_batch, which number them by their place in the
 * shard's list, and poll_shard finds its start by comparing those ids with the caller's position.
 * A poll is counted first, then offered to the hook, then checked against the failing shards, and
 * only then answered from the stored lists. One mutex guards all of this state, so polls may come
 * from several threads at once.
 */
#pragma once
// An in-memory adapter for tests and benchmarks: keeps every event per shard in arrival
// order with ids "1-0", "2-0", ... and answers poll_shard by position. Shards can be made
// to fail, and a hook can replace any answer.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapter/adapter.hpp"
#include "consumer/stream_id.hpp"

namespace kiv::testkit {

class MemoryAdapter : public Adapter {
public:
    using Hook = std::function<std::optional<AdapterResult<ShardPollResult>>(std::uint16_t shard,
                                                                              const std::optional<std::string>& after,
                                                                              std::size_t limit)>;

    // Appends one event; returns its id.
    std::string add(std::uint16_t shard, std::string_view raw, std::uint64_t ts = 0) {
        // Nothing is ever removed from a list, so size plus one is always an unused id and ids
        // rise in arrival order, which the search in answer depends on.
        std::lock_guard lk(mu_);
        auto& list = shards_[shard];
        std::string id = fmt::format("{}-0", list.size() + 1);
        list.push_back(StoredEvent{id, Bytes::copy_from(raw), ts, shard});
        return id;
    }

    // Marks a shard as failing or, with false, clears the mark. Stored events stay in place, so a
    // recovered shard serves them again.
    void fail_shard(std::uint16_t shard, bool fail = true) {
        std::lock_guard lk(mu_);
        if (fail)
            failing_.insert(shard);
        else
            failing_.erase(shard);
    }
    // A hook that returns nullopt lets the normal answer through, and an empty hook switches the
    // mechanism off. The hook runs while the mutex is held, so it must not call back into this
    // adapter.
    void set_hook(Hook h) {
        std::lock_guard lk(mu_);
        hook_ = std::move(h);
    }
    // The limit of the latest poll_shard call per shard.
    std::map<std::uint16_t, std::size_t> limits() const {
        std::lock_guard lk(mu_);
        return limits_;
    }
    std::size_t poll_calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }

    rt::Task<AdapterResult<>> init() override { co_return AdapterResult<>{}; }
    rt::Task<AdapterResult<>> on_batch(Batch batch) override {
        for (const auto& e : batch.events) {
            // The lock is taken for each event, not for the whole batch, so events from other
            // callers may land between two events of one batch.
            std::lock_guard lk(mu_);
            auto& list = shards_[batch.shard_id];
            list.push_back(StoredEvent{fmt::format("{}-0", list.size() + 1), e.raw, e.insertion_ts, batch.shard_id});
        }
        co_return AdapterResult<>{};
    }
    rt::Task<AdapterResult<>> flush() override { co_return AdapterResult<>{}; }
    rt::Task<AdapterResult<>> shutdown() override { co_return AdapterResult<>{}; }
    std::string_view name() const noexcept override { return "memory"; }
    rt::Task<bool> is_healthy() override { co_return true; }

    rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t shard, std::optional<std::string> after,
                                                        std::size_t limit) override {
        co_return answer(shard, after, limit);
    }

private:
    // Gives one page of a shard: the events after the given id, at most limit of them. An unknown
    // shard, or a position at or past the last event, gives an empty page with no next_id and
    // has_more false.
    AdapterResult<ShardPollResult> answer(std::uint16_t shard, const std::optional<std::string>& after,
                                          std::size_t limit) {
        std::lock_guard lk(mu_);
        ++calls_;
        // Recorded before the hook and the failure check, so polls that are replaced or fail still
        // show up in limits and poll_calls.
        limits_[shard] = limit;
        if (hook_) {
            if (auto r = hook_(shard, after, limit)) return std::move(*r);
        }
        if (failing_.contains(shard)) return std::unexpected(AdapterError::transient("shard unavailable"));
        ShardPollResult r;
        auto it = shards_.find(shard);
        if (it == shards_.end()) return r;
        const auto& list = it->second;
        auto first = list.begin();
        if (after) {
            // Finds the first event whose id is greater than the given one, which need not be
            // stored: "0-5" starts at "1-0".
            first = std::upper_bound(list.begin(), list.end(), *after, [](const std::string& a, const StoredEvent& e) {
                return consumer::compare_stream_ids(a, e.id) < 0;
            });
        }
        const std::size_t n = std::min<std::size_t>(limit, static_cast<std::size_t>(list.end() - first));
        r.events.assign(first, first + static_cast<std::ptrdiff_t>(n));
        if (n > 0) r.next_id = r.events.back().id;
        r.has_more = first + static_cast<std::ptrdiff_t>(n) != list.end();
        return r;
    }

    mutable std::mutex mu_;
    std::map<std::uint16_t, std::vector<StoredEvent>> shards_;
    std::set<std::uint16_t> failing_;
    std::map<std::uint16_t, std::size_t> limits_;
    std::size_t calls_ = 0;
    Hook hook_;
};

}  // namespace kiv::testkit
