/*
 * Serves one consumer poll over several shards. The request passes through poll_merge() and
 * merge_guarded() to merge(), which asks all shards at once for more than their share, filters and
 * orders the joined events, cuts them at the limit and works out the cursor for the next poll.
 * That cursor must not pass a matching event that was cut off, and most of the steps after the cut
 * serve this rule. A failed shard is reported in the response and does not fail the poll.
 */
#include "consumer/poll.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator (its operator new/delete pair) once frames
// are inlined into each other, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "consumer/cursor.hpp"
#include "consumer/stream_id.hpp"
#include "runtime/use_task.hpp"

namespace kiv::consumer {
namespace {

namespace asio = boost::asio;

using ShardAnswer = AdapterResult<ShardPollResult>;

// Asks every shard at once; the answers come back in list order. An adapter call that
// throws counts as a failed shard.
rt::Task<std::vector<std::optional<ShardAnswer>>> ask_all(Adapter& adapter, const std::vector<std::uint16_t>& shards,
                                                         const CompositeCursor& positions, std::size_t per_shard) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, adapter.poll_shard(0, std::nullopt, 1), asio::deferred));
    // The operations are only packaged here, as asio::deferred starts nothing; the parallel group
    // launches them together.
    std::vector<Op> ops;
    ops.reserve(shards.size());
    for (std::uint16_t shard : shards) {
        const PositionId& at = positions.get(shard);
        std::optional<std::string> after;
        // A shard without a position in the cursor is polled with nullopt.
        if (at) after = *at;
        ops.push_back(asio::co_spawn(ex, adapter.poll_shard(shard, std::move(after), per_shard), asio::deferred));
    }
    // Waiting for all means that one shard's failure does not cancel the others. Errors and values
    // are indexed like ops, while order holds the order of completion.
    auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(asio::experimental::wait_for_all(), rt::use_task);
    (void)order;
    std::vector<std::optional<ShardAnswer>> out;
    out.reserve(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) {
        // nullopt stands for a thrown exception. An error the adapter returned stays inside the
        // answer, and merge() counts both as a failed shard.
        if (errors[i])
            out.emplace_back(std::nullopt);
        else
            out.emplace_back(std::move(values[i]));
    }
    co_return out;
}

ConsumeResponse empty_response() { return ConsumeResponse{}; }

rt::Task<PollResult> merge(std::shared_ptr<Adapter> adapter, std::vector<std::uint16_t> shards, ConsumeRequest req) {
    // Answered before the cursor is decoded, so a malformed cursor goes unreported when the limit
    // is 0.
    if (req.limit == 0) co_return empty_response();

    CompositeCursor request_pos;
    if (req.cursor) {
        auto decoded = CompositeCursor::decode(*req.cursor);
        if (!decoded) co_return std::unexpected(ConsumerError::invalid_cursor(std::move(decoded.error())));
        request_pos = std::move(*decoded);
    }
    // Has to precede the division by shards.size() below.
    if (shards.empty()) co_return empty_response();

    const Filter* filter = req.filter.get();
    const std::size_t limit = req.limit;
    // The limit divided by the shard count, rounded up without an addition that could overflow.
    // For limit 100 and 3 shards q is 34, so each shard is asked for 68 events, or 102 with a
    // filter, unless the cap is lower.
    std::size_t q = limit / shards.size() + (limit % shards.size() != 0 ? 1 : 0);
    q = std::max<std::size_t>(q, 1);
    const std::size_t factor = filter ? 3 : 2;
    // Saturates instead of wrapping, so a huge limit still ends at the cap.
    const std::size_t p = q > SIZE_MAX / factor ? SIZE_MAX : q * factor;
    const std::size_t per_shard = std::min(p, kMaxPerShardLimit);

    ConsumeResponse resp;
    resp.per_shard_limit_capped = p > kMaxPerShardLimit;

    auto answers = co_await ask_all(*adapter, shards, request_pos, per_shard);

    // With a filter the cursor follows what was scanned, not what was returned, so events that do
    // not match are not read again. A failed shard keeps its request position.
    CompositeCursor scan_pos;
    if (filter) scan_pos = request_pos.clone();
    std::vector<std::uint16_t> more;
    std::size_t total = 0;
    for (const auto& a : answers)
        if (a && a->has_value()) total += (*a)->events.size();
    std::vector<StoredEvent> merged;
    merged.reserve(total);
    for (std::size_t i = 0; i < shards.size(); ++i) {
        auto& a = answers[i];
        if (!a || !a->has_value()) {
            resp.failed_shards.push_back(shards[i]);
            continue;
        }
        ShardPollResult& r = **a;
        if (filter && r.next_id) scan_pos.set(shards[i], std::move(*r.next_id));
        if (r.has_more) more.push_back(shards[i]);
        std::move(r.events.begin(), r.events.end(), std::back_inserter(merged));
    }
    answers.clear();

    if (filter) {
        std::erase_if(merged, [filter](const StoredEvent& e) { return !event_matches_filter(e.raw.view(), *filter); });
    }
    // Counts the events after filtering; the cut and has_more depend on matches, not on events
    // read.
    const std::size_t m = merged.size();

    // Without this ordering events stay in shard list order, so the cut falls on the later shards
    // first.
    if (req.ordering == ConsumeOrdering::InsertionTs && m >= 2) {
        std::stable_sort(merged.begin(), merged.end(), [](const StoredEvent& a, const StoredEvent& b) {
            if (a.insertion_ts != b.insertion_ts) return a.insertion_ts < b.insertion_ts;
            if (a.shard_id != b.shard_id) return a.shard_id < b.shard_id;
            return compare_stream_ids(a.id, b.id) < 0;
        });
    }

    // Counted before the cut, to be compared below with what is left of each shard.
    std::unordered_map<std::uint16_t, std::size_t> matched_per_shard;
    if (filter && m > 0)
        for (const StoredEvent& e : merged) ++matched_per_shard[e.shard_id];

    const std::size_t k = std::min(m, limit);
    if (k < m) {
        // Cut off at the limit: an adapter whose polls consume gets them back, per shard in order.
        std::vector<std::uint16_t> order;
        // The map has no useful order, so the vector above remembers when each shard first
        // appeared. Cut events from shards 2, 5, 2 give the order 2, 5, with both events of shard
        // 2 in one list.
        std::unordered_map<std::uint16_t, std::vector<StoredEvent>> cut;
        std::vector<StoredEvent>* run = nullptr;  // the previous event's shard: cut events come in runs
        for (std::size_t i = k; i < m; ++i) {
            if (run == nullptr || merged[i].shard_id != merged[i - 1].shard_id) {
                auto [it, fresh] = cut.try_emplace(merged[i].shard_id);
                if (fresh) order.push_back(merged[i].shard_id);
                // The pointer stays valid while other shards are added, since a rehash of
                // unordered_map does not move its elements.
                run = &it->second;
            }
            run->push_back(std::move(merged[i]));
        }
        for (std::uint16_t shard : order) adapter->give_back(shard, std::move(cut[shard]));
    }
    merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(k), merged.end());

    // Without a filter the cursor starts at the request position and advances to the last returned
    // events, so cut events lie ahead of it. With a filter it starts past everything scanned and
    // may have to go back.
    CompositeCursor next = filter ? std::move(scan_pos) : request_pos.clone();
    std::unordered_set<std::uint16_t> reset;
    if (filter && m > limit) {
        std::unordered_map<std::uint16_t, std::size_t> kept_per_shard;
        for (const StoredEvent& e : merged) ++kept_per_shard[e.shard_id];
        for (const auto& [shard, matched] : matched_per_shard) {
            auto it = kept_per_shard.find(shard);
            const std::size_t kept = it == kept_per_shard.end() ? 0 : it->second;
            // Example: shard 7 was scanned to 50 and matched at 10, 20 and 30, of which 10 and 20
            // were kept. As 3 > 2 it returns to the request position, and the loop below then
            // moves it to 20.
            if (matched <= kept) continue;
            // Matched events of this shard were cut off: restart it from the request
            // position (or its last returned event, below) so they are read again.
            if (const PositionId& old = request_pos.get(shard))
                next.set(shard, old);
            else
                next.remove(shard);
            reset.insert(shard);
        }
    }
    {
        std::unordered_set<std::uint16_t> seen;
        // Going backwards, the first event met of each shard is the last one returned, which is
        // where its cursor belongs.
        for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
            if (it != merged.rbegin() && it->shard_id == std::prev(it)->shard_id) continue;  // seen just now
            if (!seen.insert(it->shard_id).second) continue;
            // A filtered shard that lost no match keeps its scanned position, which may lie beyond
            // its last returned event.
            if (!filter || reset.contains(it->shard_id)) next.set(it->shard_id, it->id);
        }
    }

    const bool changed = !(next == request_pos);
    // A filtered poll can return nothing and still progress, by moving the cursor past events that
    // did not match.
    const bool progress = k > 0 || changed;
    if (progress)
        resp.next_id = next.encode();
    else
        resp.next_id = std::move(req.cursor);
    // Tied to progress, so a caller that loops on has_more does not repeat the same cursor
    // forever. A filtered poll that only moved the cursor also reports more, even if no shard did.
    resp.has_more = progress && (m > limit || !more.empty() || (k == 0 && filter));
    // Shards that claim more events although nothing was returned and the cursor stood still.
    if (!progress && !more.empty()) resp.stalled_shards = std::move(more);
    resp.events = std::move(merged);
    co_return resp;
}

// A coroutine of its own, so that the try block is active while merge() runs and not merely while
// its task is created.
rt::Task<PollResult> merge_guarded(std::shared_ptr<Adapter> adapter, std::vector<std::uint16_t> shards,
                                   ConsumeRequest req) {
    try {
        co_return co_await merge(std::move(adapter), std::move(shards), std::move(req));
    } catch (const std::bad_alloc&) {
        co_return std::unexpected(ConsumerError::adapter(AdapterError::fatal("out of memory while merging a poll")));
    }
}

}  // namespace

std::optional<ConsumeOrdering> parse_ordering(std::string_view text) noexcept {
    if (text == "none") return ConsumeOrdering::None;
    if (text == "insertion_ts") return ConsumeOrdering::InsertionTs;
    return std::nullopt;
}

std::string ConsumerError::display() const {
    switch (kind_) {
        case Kind::Adapter:
            return fmt::format("adapter error: {}", adapter_ ? adapter_->display() : std::string());
        case Kind::InvalidCursor:
            return fmt::format("invalid cursor: {}", detail_);
        case Kind::InvalidFilter:
            return fmt::format("invalid filter: {}", detail_);
    }
    // Reached only if kind_ holds none of the listed values.
    return {};
}

std::expected<std::shared_ptr<const Filter>, ConsumerError> parse_filter(std::string_view text) {
    try {
        auto f = Filter::parse(text);
        if (!f) return std::unexpected(ConsumerError::invalid_filter(std::move(f.error())));
        return std::make_shared<const Filter>(std::move(*f));
    } catch (const std::bad_alloc&) {
        return std::unexpected(ConsumerError::invalid_filter("out of memory while reading the filter"));
    }
}

rt::Task<PollResult> poll_merge(std::shared_ptr<Adapter> adapter, std::vector<std::uint16_t> shard_ids,
                                ConsumeRequest request) {
    // A list in the request replaces the caller's, even when it is empty. It is taken out before
    // the request itself is moved on.
    std::vector<std::uint16_t> shards = request.shards ? std::move(*request.shards) : std::move(shard_ids);
    return merge_guarded(std::move(adapter), std::move(shards), std::move(request));
}

rt::Task<PollResult> poll_merge(std::shared_ptr<Adapter> adapter, std::uint16_t num_shards, ConsumeRequest request) {
    std::vector<std::uint16_t> ids(num_shards);
    for (std::uint16_t i = 0; i < num_shards; ++i) ids[i] = i;
    return poll_merge(std::move(adapter), std::move(ids), std::move(request));
}

}  // namespace kiv::consumer
