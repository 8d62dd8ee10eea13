// The Redis server fails under a running bus: killed mid-ingest and started again on the same
// port, or paused past the command time-out and resumed. The bus must keep accepting, lose
// nothing it did not count as dropped, store no event under two dedup ids, and flush and shut
// down without hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/redis/redis_adapter.hpp"
#include "bus/event_bus.hpp"
#include "redis/support.hpp"
#include "util/json.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

enum class Fault { KillAndRestart, PauseAndResume };

struct FaultCase {
    const char* name;
    Fault fault;
};

class RedisFault : public ::testing::TestWithParam<FaultCase> {};

constexpr std::uint16_t kShards = 2;
constexpr int kEvents = 3000;

// Waits up to `limit` for `done`, checking every 5 ms.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_P(RedisFault, AcceptedEventsAreStoredOnceOrCountedDropped) {
    auto server = kiv::test::RedisServer::start({.persist = true});
    ASSERT_TRUE(server.has_value());
    auto runtime = kiv::test::make_redis_runtime();

    RedisAdapterConfig rc;
    rc.url = server->url();
    rc.prefix = "fault";
    rc.pipeline_size = 64;
    rc.connect_timeout = 500ms;
    rc.command_timeout = 500ms;
    BatchConfig batching;
    batching.min_size = 8;
    batching.max_size = 32;
    batching.max_delay = 5ms;
    auto config = EventBusConfigBuilder()
                      .num_shards(kShards)
                      .ring_buffer_capacity(8192)
                      .backpressure_mode(BackpressureMode::fail_producer())
                      .batch(batching)
                      .adapter_timeout(kiv::test::kLoadProofTimeout)
                      .dispatch_retries(4)
                      .adapter(AdapterConfig::redis(rc))
                      .build();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    auto made = runtime->block_on(EventBus::create(*runtime, *config));
    ASSERT_TRUE(made.has_value()) << made.error().display();
    std::shared_ptr<EventBus> bus = *made;

    // A producer paced at about one event per 0.5 ms, recording what the bus accepted.
    std::vector<char> accepted(kEvents, 0);
    std::atomic<int> produced{0};
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) {
            auto r = bus->ingest_raw(RawEvent::from(Bytes::from_string(fmt::format(R"({{"i":{}}})", i))));
            accepted[i] = r.has_value() ? 1 : 0;
            produced.store(i + 1, std::memory_order_release);
            std::this_thread::sleep_for(500us);
        }
    });

    EXPECT_TRUE(wait_until([&] { return produced.load() >= kEvents / 4; }, 60s));
    if (GetParam().fault == Fault::KillAndRestart) {
        server->kill_now();
        EXPECT_TRUE(wait_until([&] { return produced.load() >= kEvents / 2; }, 60s));
        ASSERT_TRUE(server->restart());
    } else {
        server->pause();
        // Well past the command time-out, so requests in flight time out and are retried.
        std::this_thread::sleep_for(1500ms);
        server->resume();
    }
    producer.join();

    // Neither may hang: their own budgets are a few seconds; a minute means stuck.
    const auto t0 = std::chrono::steady_clock::now();
    (void)runtime->block_on(bus->flush());
    const auto t1 = std::chrono::steady_clock::now();
    auto down = runtime->block_on(EventBus::shutdown(bus));
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, 60s);
    EXPECT_LT(t2 - t1, 60s);
    EXPECT_TRUE(down.has_value()) << down.error().display();

    // The counters add up: everything accepted was either dispatched or counted dropped.
    const std::uint64_t accepted_count = static_cast<std::uint64_t>(std::count(accepted.begin(), accepted.end(), 1));
    const auto& c = bus->counters();
    const std::uint64_t ingested = c.events_ingested.load();
    const std::uint64_t dropped = c.events_dropped.load();
    const std::uint64_t dispatched = c.events_dispatched.load();
    EXPECT_EQ(ingested, accepted_count);
    EXPECT_EQ(dispatched + dropped, ingested);
    EXPECT_GT(accepted_count, static_cast<std::uint64_t>(kEvents / 2)) << "the bus stopped accepting";

    // What the server holds: each event under one dedup id only (a retried batch may store an
    // event twice, with the same id), and every dispatched event there.
    auto cli = server->client();
    ASSERT_TRUE(cli);
    std::map<int, std::set<std::string>> ids_of_event;
    for (std::uint16_t s = 0; s < kShards; ++s) {
        auto r = cli->command({"XRANGE", fmt::format("fault:shard:{}", s), "-", "+"});
        ASSERT_TRUE(r && r->is_array());
        for (const auto& entry : r->elements) {
            const auto& f = entry.elements[1].elements;
            ASSERT_EQ(f.size(), 4u);
            auto doc = json::parse(f[1].str);
            ASSERT_TRUE(doc.has_value());
            const int i = (*doc)["r"]["i"].get<int>();
            ASSERT_TRUE(i >= 0 && i < kEvents);
            EXPECT_TRUE(accepted[i]) << "stored but refused: " << i;
            ids_of_event[i].insert(std::string(f[3].str));
        }
    }
    std::set<std::string> all_ids;
    for (const auto& [i, ids] : ids_of_event) {
        EXPECT_EQ(ids.size(), 1u) << "event " << i << " stored under several dedup ids";
        for (const auto& id : ids) EXPECT_TRUE(all_ids.insert(id).second) << "dedup id names two events: " << id;
    }
    EXPECT_GE(ids_of_event.size(), dispatched) << "dispatched events missing from the server";
    EXPECT_GE(ids_of_event.size() + dropped, accepted_count);
}

INSTANTIATE_TEST_SUITE_P(Faults, RedisFault,
                         ::testing::Values(FaultCase{"KillAndRestart", Fault::KillAndRestart},
                                           FaultCase{"PauseAndResume", Fault::PauseAndResume}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
