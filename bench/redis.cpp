// The Redis Streams adapter against a throwaway redis-server on a free loopback port.
//
// Storing: events per second from EventBus::ingest_raw (100-byte events, default batching) until
// every entry is in the server, against a loop of our own client storing the same documents and
// dedup ids the way the adapter does at its smallest batch: MULTI, 1000 XADDs, EXEC per request,
// one stream per shard, one transaction in flight per stream.
// Reading: events per second polled back through the poll merge with the cursor (limit 10000),
// and through the adapter's poll_shard alone (limit 10000, shard by shard), against a raw XRANGE
// loop (COUNT 10000) over the same streams that does not decode entries. The poll merge asks each
// shard for twice its share of the limit; the adapter keeps what the merge cut off and serves
// it to the next poll, so the server sends each entry about once, as in the raw loop.
// Ours and the baselines alternate round by round (the order rotates) and medians are compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <array>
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
#include "support/setup.hpp"

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kEvents = 500'000;
constexpr std::size_t kEventBytes = 100;
constexpr std::size_t kPollLimit = 10'000;
constexpr std::size_t kTransaction = 1'000;
constexpr int kRounds = 5;

// Medians of each measurement's rounds, by name.
std::map<std::string, double> g_rates;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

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
        if (!w.server) bench::fail("starting a redis-server on a free loopback port", "it did not come up after a few tries");
        w.cli = w.server->client();
        w.runtime = bench::must(rt::Runtime::create("bench-redis"), "runtime");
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
        // Stored means in the server: flush returns once every batch is (its wait is bounded, so
        // if need be wait on, bounded, until every entry is there).
        (void)w.runtime->block_on(w.bus->flush());
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        std::int64_t stored = 0;
        while ((stored = stored_entries(w, "bench:shard:*")) < static_cast<std::int64_t>(kEvents) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            s = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        if (stored != static_cast<std::int64_t>(kEvents)) {
            state.SkipWithError(fmt::format("stored {} of {} events", stored, kEvents).c_str());
            return -1;
        }
        return kEvents / s;
    }
}

// One bulk string made of several parts, written straight into the request.
void bulk_of_parts(std::string& out, std::initializer_list<std::string_view> parts) {
    std::size_t len = 0;
    for (auto p : parts) len += p.size();
    out += fmt::format("${}\r\n", len);
    for (auto p : parts) out.append(p);
    out.append("\r\n");
}

// The baseline: the same documents and dedup ids as the adapter writes, MULTI + 1000 XADDs + EXEC
// per request, one stream per shard of the bus, one transaction in flight per stream.
double store_multi_xadd(benchmark::State& state) {
    World& w = world();
    const std::size_t streams = w.bus ? w.bus->num_shards() : 8;
    for (std::size_t k = 0; k < streams; ++k) w.cli->command({"DEL", fmt::format("base:shard:{}", k)});
    auto elapsed = w.runtime->block_on([&]() -> rt::Task<double> {
        auto info = redis::parse_url(w.server->url());
        auto conn = co_await redis::Connection::open(*info, {});
        if (!conn) co_return -1.0;
        const auto t0 = Clock::now();
        std::vector<rt::JoinHandle<bool>> writers;
        for (std::size_t k = 0; k < streams; ++k) {
            writers.push_back(w.runtime->spawn([](std::shared_ptr<redis::Connection> c, const World& w, std::size_t k,
                                                  std::size_t streams) -> rt::Task<bool> {
                const std::string key = fmt::format("base:shard:{}", k);
                const std::size_t from = kEvents * k / streams, to = kEvents * (k + 1) / streams;
                char num[24];
                for (std::size_t first = from; first < to; first += kTransaction) {
                    const std::size_t n = std::min(kTransaction, to - first);
                    const std::string prefix = fmt::format("{:x}:{}:{}:", 0x1f2e3d4c5b6a7988ull, k, first);
                    redis::Request req;
                    req.reserve(n * (kEventBytes + 128));
                    req.add(std::string_view("MULTI"));
                    for (std::size_t i = 0; i < n; ++i) {
                        req.begin(7).arg(std::string_view("XADD")).arg(key).arg(std::string_view("*")).arg(std::string_view("d"));
                        const auto ts = std::to_chars(num, num + sizeof num, 123456789012ull + first + i).ptr;
                        bulk_of_parts(req.raw_bytes(), {"{\"r\":", w.events[first + i].raw.view(), ",\"t\":",
                                                        std::string_view(num, static_cast<std::size_t>(ts - num)),
                                                        ",\"s\":", std::to_string(k), "}"});
                        req.arg(std::string_view("dedup_id"));
                        bulk_of_parts(req.raw_bytes(), {prefix, std::to_string(i)});
                    }
                    req.add(std::string_view("EXEC"));
                    auto r = co_await c->request(std::move(req));
                    if (!r || r->size() != n + 2 || !r->back().is_array()) co_return false;
                }
                co_return true;
            }(*conn, w, k, streams)));
        }
        bool ok = true;
        for (auto& h : writers) {
            auto r = co_await h.join();
            ok = ok && r && *r;
        }
        co_return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1.0;
    }());
    if (elapsed <= 0 || stored_entries(w, "base:shard:*") != static_cast<std::int64_t>(kEvents)) {
        state.SkipWithError("MULTI/XADD baseline failed");
        return -1;
    }
    for (std::size_t k = 0; k < streams; ++k) w.cli->command({"DEL", fmt::format("base:shard:{}", k)});
    return kEvents / elapsed;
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

// Runs the measurements of one comparison `rounds` times, the order rotating round by round, and
// keeps each one's median under its name; false when one failed.
template <std::size_t N>
bool interleaved(benchmark::State& state, const std::array<std::pair<const char*, double (*)(benchmark::State&)>, N>& m) {
    std::array<std::vector<double>, N> rates;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t j = 0; j < N; ++j) {
            const std::size_t i = (j + static_cast<std::size_t>(round)) % N;
            const double r = m[i].second(state);
            if (r < 0) return false;
            rates[i].push_back(r);
        }
    }
    for (std::size_t i = 0; i < N; ++i) g_rates[m[i].first] = median(rates[i]);
    return true;
}

void BM_Store(benchmark::State& state) {
    for (auto _ : state) {
        if (!interleaved<2>(state, {{{"store", store_through_bus}, {"xadd", store_multi_xadd}}})) return;
        state.SetIterationTime(kEvents / g_rates["store"]);
    }
}

void BM_Read(benchmark::State& state) {
    if (!world().bus) {
        state.SkipWithError("nothing stored");
        return;
    }
    for (auto _ : state) {
        if (!interleaved<3>(state, {{{"poll", poll_through_merge}, {"poll_shard", poll_shard_by_shard}, {"xrange", read_raw_xrange}}}))
            return;
        state.SetIterationTime(kEvents / g_rates["poll"]);
    }
}

BENCHMARK(BM_Store)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
    std::printf("store: bus %.0f events/s, MULTI/XADD loop %.0f events/s\n", rate("store"), rate("xadd"));
    std::printf("read:  poll %.0f events/s, poll_shard %.0f events/s, raw XRANGE %.0f entries/s\n", rate("poll"),
                rate("poll_shard"), rate("xrange"));
    // Baseline: our client storing the same documents and dedup ids, 1000 XADDs per MULTI/EXEC,
    // one transaction in flight per shard's stream (the adapter's smallest batch, its layout and
    // its concurrency); interleaved rounds, medians.
    if (rate("xadd") > 0) std::printf("RATIO redis_store_vs_multi_xadd %.3f\n", rate("store") / rate("xadd"));
    if (rate("xrange") > 0) {
        // Baseline: XRANGE COUNT 10000 over the same streams on our client, entries not decoded;
        // interleaved rounds, medians.
        std::printf("RATIO redis_poll_vs_xrange %.3f\n", rate("poll") / rate("xrange"));
        // The same baseline against the adapter's poll_shard alone, shard by shard.
        std::printf("RATIO redis_poll_shard_vs_raw_xrange %.3f\n", rate("poll_shard") / rate("xrange"));
    }
    return 0;
}
