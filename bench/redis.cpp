// The Redis Streams adapter against a throwaway redis-server on a free loopback port.
//
// Storing: events per second from EventBus::ingest_raw (100-byte events, default batching) until
// every entry is in the server, against a pipelined XADD loop of our own client with the same
// field sizes (16 XADDs per request, 50 requests in flight on one connection).
// Reading: events per second polled back through the poll merge with the cursor (limit 10000),
// and through the adapter's poll_shard alone (limit 10000, shard by shard), against a raw XRANGE
// loop (COUNT 10000) over the same streams that does not decode entries. The poll merge asks each
// shard for twice its share of the limit; the adapter keeps what the merge cut off and serves
// it to the next poll, so the server sends each entry about once, as in the raw loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapter/redis/connection.hpp"
#include "adapter/redis/redis_adapter.hpp"
#include "bus/event_bus.hpp"
#include "consumer/poll.hpp"
#include "redis/redis_server.hpp"
#include "runtime/runtime.hpp"

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kEvents = 500'000;
constexpr std::size_t kEventBytes = 100;
constexpr std::size_t kPollLimit = 10'000;

std::map<std::string, double> g_rates;

struct World {
    std::optional<test::RedisServer> server;
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<EventBus> bus;
    std::vector<RawEvent> events;
    std::unique_ptr<test::BlockingRedis> cli;
};

World& world() {
    static World w;
    if (!w.runtime) {
        w.server = test::RedisServer::start();
        if (!w.server) throw std::runtime_error("redis-server did not start");
        w.cli = w.server->client();
        auto r = rt::Runtime::create("bench-redis");
        if (!r) throw std::runtime_error(r.error());
        w.runtime = *r;
        w.events.reserve(kEvents);
        for (std::size_t i = 0; i < kEvents; ++i) {
            std::string e = fmt::format(R"({{"seq":{},"kind":"bench","pad":")", i);
            e.append(kEventBytes - 2 - e.size(), 'x');
            e += "\"}";
            w.events.push_back(RawEvent::from(Bytes::from_string(std::move(e))));
        }
    }
    return w;
}

std::int64_t stored_entries(World& w, const std::string& pattern) {
    std::int64_t total = 0;
    auto keys = w.cli->command({"KEYS", pattern});
    if (!keys) return -1;
    for (const auto& k : keys->elements) {
        auto n = w.cli->command({"XLEN", k.str});
        if (n) total += n->integer;
    }
    return total;
}

RedisAdapterConfig adapter_config(World& w) {
    RedisAdapterConfig c;
    c.url = w.server->url();
    c.prefix = "bench";
    c.pipeline_size = 1000;
    c.connect_timeout = std::chrono::seconds(1);
    c.command_timeout = std::chrono::seconds(5);
    return c;
}

// Each measurement returns events per second, or a negative value (with the state marked) on failure.
double store_through_bus(benchmark::State& state) {
    World& w = world();
    {
        w.cli->command({"FLUSHALL"});
        auto adapter = RedisAdapter::create(adapter_config(w));
        auto config = EventBusConfigBuilder().build();
        if (!adapter || !config) {
            state.SkipWithError("configuration refused");
            return -1;
        }
        auto bus = w.runtime->block_on(EventBus::create_with_adapter(*w.runtime, *config, std::move(*adapter)));
        if (!bus) {
            state.SkipWithError(bus.error().display().c_str());
            return -1;
        }
        if (w.bus) (void)w.runtime->block_on(EventBus::shutdown(std::move(w.bus)));
        w.bus = *bus;
        const auto t0 = Clock::now();
        for (const auto& e : w.events) (void)w.bus->ingest_raw(e);
        // Stored means in the server: flush, then check (and if need be wait, bounded) that
        // every entry is there.
        (void)w.runtime->block_on(w.bus->flush());
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        std::int64_t stored = 0;
        while ((stored = stored_entries(w, "bench:shard:*")) < static_cast<std::int64_t>(kEvents) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (stored != static_cast<std::int64_t>(kEvents)) {
            state.SkipWithError(fmt::format("stored {} of {} events", stored, kEvents).c_str());
            return -1;
        }
        return kEvents / s;
    }
}

double store_pipelined_xadd(benchmark::State& state) {
    World& w = world();
    constexpr std::size_t kPerRequest = 16, kInFlight = 50;
    const std::string doc = fmt::format(R"({{"r":{},"t":{},"s":{}}})", w.events[0].raw.view(), 123456789012ull, 3);
    const std::string dedup = "1f2e3d4c5b6a7988:3:123456:789";
    {
        w.cli->command({"DEL", "base:shard:0"});
        auto elapsed = w.runtime->block_on([&]() -> rt::Task<double> {
            auto info = redis::parse_url(w.server->url());
            auto conn = co_await redis::Connection::open(*info, {});
            if (!conn) co_return -1.0;
            const auto t0 = Clock::now();
            std::vector<rt::JoinHandle<bool>> writers;
            for (std::size_t t = 0; t < kInFlight; ++t) {
                writers.push_back(w.runtime->spawn([](std::shared_ptr<redis::Connection> c, std::size_t n,
                                                      const std::string& d, const std::string& id) -> rt::Task<bool> {
                    for (std::size_t done = 0; done < n; done += kPerRequest) {
                        redis::Request req;
                        for (std::size_t i = 0; i < kPerRequest; ++i)
                            req.add(std::string_view("XADD"), std::string_view("base:shard:0"), std::string_view("*"),
                                    std::string_view("d"), d, std::string_view("dedup_id"), id);
                        auto r = co_await c->request(std::move(req));
                        if (!r) co_return false;
                    }
                    co_return true;
                }(*conn, kEvents / kInFlight, doc, dedup)));
            }
            bool ok = true;
            for (auto& h : writers) {
                auto r = co_await h.join();
                ok = ok && r && *r;
            }
            co_return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1.0;
        }());
        if (elapsed <= 0) {
            state.SkipWithError("pipelined XADD failed");
            return -1;
        }
        w.cli->command({"DEL", "base:shard:0"});
        return static_cast<double>(kEvents / kInFlight * kInFlight) / elapsed;
    }
}

double poll_through_merge(benchmark::State& state) {
    World& w = world();
    consumer::PollMerger merger(w.bus->adapter(), w.bus->poll_shard_ids());
    {
        std::size_t got = 0;
        const auto t0 = Clock::now();
        std::optional<std::string> cursor;
        for (int rounds = 0; rounds < 100000; ++rounds) {
            consumer::ConsumeRequest req;
            req.limit = kPollLimit;
            req.cursor = cursor;
            auto r = w.runtime->block_on(merger.poll(std::move(req)));
            if (!r || !r->failed_shards.empty()) {
                state.SkipWithError("poll failed");
                return -1;
            }
            got += r->events.size();
            cursor = r->next_id;
            if (r->events.empty() && !r->has_more) break;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (got != kEvents) {
            state.SkipWithError(fmt::format("polled {} of {} events", got, kEvents).c_str());
            return -1;
        }
        return got / s;
    }
}

// The adapter alone: poll_shard over each shard in turn with the raw loop's COUNT, so the
// difference to the raw loop is the adapter's own work (decoding, building events).
double poll_shard_by_shard(benchmark::State& state) {
    World& w = world();
    const auto shards = w.bus->poll_shard_ids();
    auto adapter = w.bus->adapter();
    {
        const auto t0 = Clock::now();
        auto got = w.runtime->block_on([&]() -> rt::Task<std::size_t> {
            std::size_t total = 0;
            for (auto shard : shards) {
                std::optional<std::string> after;
                for (;;) {
                    auto r = co_await adapter->poll_shard(shard, after, kPollLimit);
                    if (!r) co_return 0;
                    total += r->events.size();
                    after = r->next_id;
                    if (!r->has_more) break;
                }
            }
            co_return total;
        }());
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (got != kEvents) {
            state.SkipWithError(fmt::format("polled {} of {} events", got, kEvents).c_str());
            return -1;
        }
        return got / s;
    }
}

double read_raw_xrange(benchmark::State& state) {
    World& w = world();
    const auto shards = w.bus->poll_shard_ids();
    auto info = redis::parse_url(w.server->url());
    auto conn = w.runtime->block_on(redis::Connection::open(*info, {}));
    if (!conn) {
        state.SkipWithError("connect failed");
        return -1;
    }
    {
        const auto t0 = Clock::now();
        auto got = w.runtime->block_on([&]() -> rt::Task<std::size_t> {
            std::size_t total = 0;
            for (auto shard : shards) {
                const std::string key = fmt::format("bench:shard:{}", shard);
                std::string start = "-";
                for (;;) {
                    redis::Request req;
                    req.add(std::string_view("XRANGE"), key, start, std::string_view("+"), std::string_view("COUNT"),
                            std::uint64_t{kPollLimit});
                    auto r = co_await (*conn)->command(std::move(req));
                    if (!r || !r->front().is_array() || r->front().elements.empty()) break;
                    const auto& entries = r->front().elements;
                    total += entries.size();
                    start = "(" + std::string(entries.back().elements[0].str);
                }
            }
            co_return total;
        }());
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (got != kEvents) {
            state.SkipWithError(fmt::format("read {} of {} entries", got, kEvents).c_str());
            return -1;
        }
        return got / s;
    }
}

// Ours and the baseline alternate within each iteration, and the best rate of each counts, so
// that a busy machine disturbs both alike.
void best(const char* name, double rate) {
    if (rate > g_rates[name]) g_rates[name] = rate;
}

void BM_Store(benchmark::State& state) {
    for (auto _ : state) {
        const double ours = store_through_bus(state);
        const double base = store_pipelined_xadd(state);
        if (ours < 0 || base < 0) return;
        best("store", ours);
        best("xadd", base);
        state.SetIterationTime(kEvents / ours);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(kEvents * state.iterations()));
}

void BM_Read(benchmark::State& state) {
    if (!world().bus) {
        state.SkipWithError("nothing stored");
        return;
    }
    for (auto _ : state) {
        const double merged = poll_through_merge(state);
        const double by_shard = poll_shard_by_shard(state);
        const double raw = read_raw_xrange(state);
        if (merged < 0 || by_shard < 0 || raw < 0) return;
        best("poll", merged);
        best("poll_shard", by_shard);
        best("xrange", raw);
        state.SetIterationTime(kEvents / merged);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(kEvents * state.iterations()));
}

BENCHMARK(BM_Store)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    World& w = world();
    if (w.bus) {
        (void)w.runtime->block_on(EventBus::shutdown(std::move(w.bus)));
    }
    w.runtime.reset();
    w.server.reset();

    auto rate = [](const char* k) { return g_rates.count(k) ? g_rates[k] : 0.0; };
    std::printf("store: bus %.0f events/s, pipelined XADD %.0f events/s\n", rate("store"), rate("xadd"));
    std::printf("read:  poll %.0f events/s, poll_shard %.0f events/s, raw XRANGE %.0f entries/s\n", rate("poll"),
                rate("poll_shard"), rate("xrange"));
    if (rate("xadd") > 0) std::printf("RATIO redis_store_vs_pipelined_xadd %.3f\n", rate("store") / rate("xadd"));
    if (rate("xrange") > 0) {
        std::printf("RATIO redis_poll_vs_raw_xrange %.3f\n", rate("poll") / rate("xrange"));
        std::printf("RATIO redis_poll_vs_xrange %.3f\n", rate("poll") / rate("xrange"));
        std::printf("RATIO redis_poll_shard_vs_raw_xrange %.3f\n", rate("poll_shard") / rate("xrange"));
    }
    return 0;
}
