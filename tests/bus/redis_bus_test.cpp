/*
 * Each test starts its own Redis server and talks to it two ways: through the bus or the adapter,
 * and through a plain client that checks or writes the streams directly. The first two tests build
 * an EventBus, ingest, flush, and compare the stored streams with what went in; the first also
 * reads everything back by cursor. The third skips the bus: it writes streams with XADD and runs
 * consumer::poll_merge over two adapters in lockstep. All of them rely on the key form
 * prefix:shard:number, so the prefix given to the adapter and the keys spelled in the commands
 * must stay in step.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapter/redis/redis_adapter.hpp"
#include "bus/event_bus.hpp"
#include "consumer/poll.hpp"
#include "redis/support.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

// The prefix becomes the first part of every stream key the tests spell out: "e2e" with shard 2 is
// read back as "e2e:shard:2".
RedisAdapterConfig adapter_config(const kiv::test::RedisServer& server, std::string prefix) {
    RedisAdapterConfig rc;
    rc.url = server.url();
    rc.prefix = std::move(prefix);
    // Smaller than the batch max_size of 64 in the round-trip test, so a full batch there exceeds
    // one pipeline's size.
    rc.pipeline_size = 50;
    rc.connect_timeout = kiv::test::kLoadProofTimeout;
    rc.command_timeout = kiv::test::kLoadProofTimeout;
    return rc;
}

// A bus over that adapter, waiting on it as long as kiv::test::kLoadProofTimeout.
EventBusConfigBuilder redis_bus(const RedisAdapterConfig& rc) {
    return EventBusConfigBuilder().adapter_timeout(kiv::test::kLoadProofTimeout).adapter(AdapterConfig::redis(rc));
}

// Ingest through a bus with the Redis adapter, flush, and read everything back across shards
// with the cursor; check what the server holds entry by entry.
TEST(RedisBus, RoundTripAcrossShardsWithTheCursor) {
    auto server = kiv::test::RedisServer::start();
    ASSERT_TRUE(server.has_value());
    auto runtime = kiv::test::make_redis_runtime();
    auto cli = server->client();
    ASSERT_TRUE(cli);

    const RedisAdapterConfig rc = adapter_config(*server, "e2e");
    constexpr std::uint16_t kShards = 4;
    constexpr int kEvents = 400;
    BatchConfig batching;
    batching.min_size = 16;
    batching.max_size = 64;
    auto config = redis_bus(rc).num_shards(kShards).ring_buffer_capacity(1024).batch(batching).build();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    auto bus = runtime->block_on(EventBus::create(*runtime, *config));
    ASSERT_TRUE(bus.has_value()) << bus.error().display();

    for (int i = 0; i < kEvents; ++i) {
        // Doubled braces are fmt's escape for literal ones: i = 3 gives {"i":3,"kind":"odd"}.
        // Exactly half of the events are odd, which the filtered read below counts on.
        std::string raw = fmt::format(R"({{"i":{},"kind":"{}"}})", i, i % 2 ? "odd" : "even");
        ASSERT_TRUE((*bus)->ingest_raw(RawEvent::from(Bytes::from_string(std::move(raw)))).has_value());
    }
    // The flush has to come before XRANGE: events still waiting in a ring buffer or a batch would
    // be absent from the streams and the count would fall short.
    auto flushed = runtime->block_on((*bus)->flush());
    ASSERT_TRUE(flushed.has_value()) << flushed.error().display();

    // Stored layout: one stream per shard, fields "d" then "dedup_id"; the dedup ids carry the
    // bus's nonce and the shard, and number the shard's events 0, 1, 2, ... without gaps.
    const std::string nonce = fmt::format("{:x}", (*bus)->producer_nonce());
    std::size_t stored = 0;
    for (std::uint16_t s = 0; s < kShards; ++s) {
        auto r = cli->command({"XRANGE", fmt::format("e2e:shard:{}", s), "-", "+"});
        ASSERT_TRUE(r && r->is_array());
        std::set<std::uint64_t> numbers;
        for (const auto& entry : r->elements) {
            // XRANGE returns each entry as a pair of id and flat field list, so elements[1] holds
            // name, value, name, value: four strings for two fields.
            const auto& f = entry.elements[1].elements;
            ASSERT_EQ(f.size(), 4u);
            EXPECT_EQ(f[0].str, "d");
            EXPECT_EQ(f[2].str, "dedup_id");
            std::string id(f[3].str);
            std::uint64_t first = 0, index = 0;
            unsigned shard = 0;
            char hex[32] = {};
            // The width 31 leaves room for the terminator in hex. The id splits into nonce, shard,
            // first and index, and first + index is the event's number: first 16 with index 3 is
            // event 19 of its shard.
            ASSERT_EQ(std::sscanf(id.c_str(), "%31[0-9a-f]:%u:%lu:%lu", hex, &shard, &first, &index), 4) << id;
            EXPECT_EQ(hex, nonce);
            EXPECT_EQ(shard, s);
            EXPECT_TRUE(numbers.insert(first + index).second) << id;
            EXPECT_TRUE(std::string(f[1].str).ends_with(fmt::format(",\"s\":{}}}", s)));
        }
        // Distinct numbers that start at 0 and end at size - 1 have no gap: {0,1,2} passes, while
        // {0,1,3} has size 3 but ends at 3. A shard that received nothing is allowed, and begin()
        // must not be read on an empty set.
        if (!numbers.empty()) {
            EXPECT_EQ(*numbers.begin(), 0u);
            EXPECT_EQ(*numbers.rbegin(), numbers.size() - 1);
        }
        stored += numbers.size();
    }
    EXPECT_EQ(stored, static_cast<std::size_t>(kEvents));

    // Everything comes back exactly once through the cursor, a small page at a time.
    auto drain = [&](std::shared_ptr<const consumer::Filter> filter) {
        // Counts how often each event came back, so a repeat shows as 2 instead of vanishing as it
        // would in a set.
        std::map<int, int> seen;
        std::optional<std::string> cursor;
        // The bound turns a cursor that stops advancing into a failed count instead of an endless
        // loop; 400 events at 37 a page need about 11 pages.
        for (int page = 0; page < 1000; ++page) {
            consumer::ConsumeRequest req;
            req.limit = 37;
            req.cursor = cursor;
            req.filter = filter;
            auto r = runtime->block_on((*bus)->poll(std::move(req)));
            EXPECT_TRUE(r.has_value());
            // EXPECT records a failure but goes on, so the loop must leave before r is
            // dereferenced. ASSERT cannot be used here because the lambda returns a value.
            if (!r) break;
            EXPECT_TRUE(r->failed_shards.empty());
            for (const auto& ev : r->events) {
                auto v = json::parse(ev.raw.view());
                EXPECT_TRUE(v.has_value());
                if (v) seen[(*v)["i"].get<int>()]++;
            }
            cursor = r->next_id;
            // An empty page alone does not end the loop, since has_more may still be set. A last
            // page with events is followed by one more poll, which shows that its cursor yields
            // nothing twice.
            if (r->events.empty() && !r->has_more) break;
        }
        return seen;
    };
    auto all = drain(nullptr);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kEvents));
    for (const auto& [i, n] : all) EXPECT_EQ(n, 1) << i;

    auto odd = consumer::parse_filter(R"({"path":"kind","value":"odd"})");
    ASSERT_TRUE(odd.has_value());
    auto only_odd = drain(*odd);
    EXPECT_EQ(only_odd.size(), static_cast<std::size_t>(kEvents / 2));
    for (const auto& [i, n] : only_odd) EXPECT_EQ(i % 2, 1);

    auto down = runtime->block_on(EventBus::shutdown(std::move(*bus)));
    EXPECT_TRUE(down.has_value());
}

// Flush returns only once what was accepted before it is stored: with one shard, a batch's own
// max_delay is the whole wait, and a flush that gave up at that moment would miss the batch.
TEST(RedisBus, FlushLeavesNothingBehind) {
    auto server = kiv::test::RedisServer::start();
    ASSERT_TRUE(server.has_value());
    auto runtime = kiv::test::make_redis_runtime();
    auto cli = server->client();
    ASSERT_TRUE(cli);

    const RedisAdapterConfig rc = adapter_config(*server, "flush");
    auto config = redis_bus(rc).num_shards(1).ring_buffer_capacity(1024).build();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    auto bus = runtime->block_on(EventBus::create(*runtime, *config));
    ASSERT_TRUE(bus.has_value()) << bus.error().display();

    // A flush that returns too early would show only at some timings, hence many short rounds,
    // each checked on its own.
    constexpr int kRounds = 300, kPerRound = 5;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            std::string raw = fmt::format(R"({{"round":{},"i":{}}})", round, i);
            ASSERT_TRUE((*bus)->ingest_raw(RawEvent::from(Bytes::from_string(std::move(raw)))).has_value());
        }
        auto flushed = runtime->block_on((*bus)->flush());
        ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
        auto len = cli->command({"XLEN", "flush:shard:0"});
        ASSERT_TRUE(len);
        // The stream is never trimmed here, so its length is the running total: 5 after round 0,
        // 10 after round 1. Equality catches both a missing event and one stored twice.
        ASSERT_EQ(len->integer, (round + 1) * kPerRound) << "round " << round;
    }
    EXPECT_TRUE(runtime->block_on(EventBus::shutdown(std::move(*bus))).has_value());
}

// A long-lived adapter serves a poll's cut-off entries from what it kept; every page must be
// exactly what an adapter that keeps nothing reads from the server with the same cursor, also
// while streams grow and after a stream is deleted and written anew.
TEST(RedisBus, PollsFromKeptEntriesMatchFreshReads) {
    auto server = kiv::test::RedisServer::start();
    ASSERT_TRUE(server.has_value());
    auto runtime = kiv::test::make_redis_runtime();
    auto cli = server->client();
    ASSERT_TRUE(cli);
    const RedisAdapterConfig rc = adapter_config(*server, "kept");
    // Returns an initialised adapter with nothing kept yet, or null if creation or init fails;
    // callers check for null.
    auto ready = [&]() -> std::shared_ptr<Adapter> {
        auto a = RedisAdapter::create(rc);
        if (!a || !runtime->block_on((*a)->init()).has_value()) return nullptr;
        return std::shared_ptr<Adapter>(std::move(*a));
    };
    // Runs on across shards and cases, so no two documents are alike. It also picks "k": 1000 and
    // 1001 give "a", 1002 gives "b", so a third of the entries match the "b" filter.
    std::uint64_t ts = 1000;
    auto add = [&](std::uint16_t shard, int n) {
        for (int i = 0; i < n; ++i, ++ts) {
            const std::string doc =
                fmt::format(R"({{"r":{{"i":{},"k":"{}"}},"t":{},"s":{}}})", ts, ts % 3 ? "a" : "b", ts, shard);
            ASSERT_TRUE(cli->command({"XADD", fmt::format("kept:shard:{}", shard), "*", "d", doc}));
        }
    };
    const std::vector<std::uint16_t> shards = {0, 1, 2, 3};

    struct Case {
        consumer::ConsumeOrdering ordering;
        const char* filter;
        std::size_t limit;
    };
    const Case cases[] = {
        {consumer::ConsumeOrdering::None, nullptr, 50},
        {consumer::ConsumeOrdering::InsertionTs, nullptr, 37},
        {consumer::ConsumeOrdering::None, R"({"path":"k","value":"b"})", 25},
        {consumer::ConsumeOrdering::InsertionTs, R"({"path":"k","value":"a"})", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("ordering {} filter {} limit {}", static_cast<int>(c.ordering),
                                 c.filter ? c.filter : "-", c.limit));
        // Each case starts from empty streams and gets its own kept adapter, so nothing carries
        // over from the case before.
        cli->command({"FLUSHALL"});
        // Uneven shards, one of them empty, and one entry whose document cannot be read.
        for (int round = 0; round < 3; ++round) {
            add(0, 90);
            add(1, 15);
            add(3, 60);
        }
        ASSERT_TRUE(cli->command({"XADD", "kept:shard:0", "*", "d", "not json"}));
        // Created once per case, outside the polling loop, so what it keeps lasts from page to
        // page. The adapter it is compared with is made anew in every round.
        auto kept = ready();
        ASSERT_TRUE(kept);
        std::optional<std::string> cursor;
        std::set<std::string> seen;
        bool more = true;
        for (int round = 0; round < 200 && more; ++round) {
            if (round == 3) add(1, 40);  // a stream grows between polls
            if (round == 5) {            // and one is replaced by another
                // The cursor held here was made while the old stream existed, so both adapters
                // must now resolve a position in a stream that is gone.
                cli->command({"DEL", "kept:shard:3"});
                add(3, 30);
            }
            auto page = [&](std::shared_ptr<Adapter> adapter) {
                consumer::ConsumeRequest req;
                req.limit = c.limit;
                req.cursor = cursor;
                req.ordering = c.ordering;
                if (c.filter) req.filter = consumer::parse_filter(c.filter).value();
                return runtime->block_on(consumer::poll_merge(std::move(adapter), shards, std::move(req)));
            };
            auto fresh_adapter = ready();
            ASSERT_TRUE(fresh_adapter);
            // Both polls use the same cursor and no write happens between them, so any difference
            // comes from the kept entries.
            auto want = page(fresh_adapter);
            auto got = page(kept);
            ASSERT_TRUE(want.has_value() && got.has_value());
            ASSERT_EQ(got->events.size(), want->events.size()) << "round " << round;
            for (std::size_t i = 0; i < want->events.size(); ++i) {
                const StoredEvent &g = got->events[i], &w = want->events[i];
                ASSERT_EQ(std::tie(g.id, g.insertion_ts, g.shard_id), std::tie(w.id, w.insertion_ts, w.shard_id));
                ASSERT_EQ(g.raw.view(), w.raw.view());
                // Entry ids are unique only within one stream, so the shard is part of the key.
                EXPECT_TRUE(seen.insert(fmt::format("{}/{}", g.shard_id, g.id)).second) << "returned twice";
            }
            // Cursors must match too: the next round gives this one to both adapters, and a
            // difference would make later pages incomparable.
            ASSERT_EQ(got->next_id, want->next_id) << "round " << round;
            ASSERT_EQ(got->has_more, want->has_more);
            EXPECT_EQ(got->stalled_shards, want->stalled_shards);
            EXPECT_TRUE(got->failed_shards.empty());
            cursor = got->next_id;
            more = got->has_more;
        }
        // Still true here would mean that 200 rounds were not enough to reach the end.
        EXPECT_FALSE(more);
        EXPECT_FALSE(seen.empty());
    }
}

}  // namespace
