// Ingest throughput of the event bus (ingest_raw, no-op adapter, default shard count) with 1, 4
// and 8 producer threads and 100-byte and 1 KiB events, against a baseline of plain
// mutex-guarded rings, one per shard, that producers push into (with a clock reading, as the bus
// stamps each event) and drainer threads pop from in chunks. Also how the bus scales from 1 to 8
// producers on 8 shards, and the resident memory of a default bus right after construction.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/noop.hpp"
#include "bus/event_bus.hpp"
#include "runtime/runtime.hpp"
#include "shard/shard_manager.hpp"
#include "shard/tsc_clock.hpp"
#include "support/setup.hpp"
#include "util/hash.hpp"
#include "util/pooled_bytes.hpp"

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kEventsPerProducer = 500'000;
constexpr std::size_t kPoolPerProducer = 1024;

std::uint64_t resident_bytes() {
    std::ifstream f("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Each producer owns its events, so producers never share a reference count.
std::vector<std::vector<RawEvent>> make_pools(std::size_t producers, std::size_t size) {
    std::vector<std::vector<RawEvent>> pools(producers);
    for (std::size_t p = 0; p < producers; ++p) {
        for (std::size_t i = 0; i < kPoolPerProducer; ++i) {
            std::string text = "{\"p\":" + std::to_string(p) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"";
            text.append(size - text.size() - 2, 'x');
            text += "\"}";
            pools[p].push_back(RawEvent::from(Bytes::from_string(std::move(text))));
        }
    }
    return pools;
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct RunTimes {
    double wall = 0;  // seconds from start to the last producer's end
    double cpu = 0;   // producer CPU seconds, summed over the producers
    double process_cpu = 0;  // CPU seconds of the whole process over the run
};

// Runs `producers` threads, each calling push(event) for its share.
template <class Push>
RunTimes run_producers(std::size_t producers, const std::vector<std::vector<RawEvent>>& pools, Push&& push) {
    std::atomic<double> cpu{0};
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (std::size_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            const auto& pool = pools[p];
            const double c0 = thread_cpu_seconds();
            for (std::size_t i = 0; i < kEventsPerProducer; ++i) push(pool[i % kPoolPerProducer]);
            cpu.fetch_add(thread_cpu_seconds() - c0);
        });
    }
    while (ready.load() < producers) std::this_thread::yield();
    const double p0 = process_cpu_seconds();
    start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {wall, cpu.load(), process_cpu_seconds() - p0};
}

struct Result {
    double bus_rate = 0, base_rate = 0;          // events/s, median run
    double bus_cpu_ns = 0, base_cpu_ns = 0;      // producer CPU ns per event, median run
    double bus_all_ns = 0, base_all_ns = 0;      // process CPU ns per event (producers and drainers)
};
std::map<std::pair<int, int>, Result> g_results;  // by (producers, size)

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("bench-bus", 0), "runtime");
    return rt;
}

// A bus of `shards` shards (0: the default count), warmed up: its rings are lazily committed, so
// enough events go through to wrap every ring once, after which pushes no longer fault pages in
// (the baseline's rings are committed when they are made).
std::shared_ptr<EventBus> warm_bus(std::uint16_t shards) {
    auto rt = runtime();
    EventBusConfigBuilder builder;
    if (shards != 0) builder.num_shards(shards);
    auto config = bench::must(builder.build(), "bus configuration");
    auto b = bench::must(rt->block_on(EventBus::create(*rt, config)), "event bus");
    const std::size_t producers = 8;
    auto pools = make_pools(producers, 100);
    const std::size_t per_producer = b->num_shards() * config.ring_buffer_capacity * 5 / 4 / producers;
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (std::size_t i = 0; i < per_producer; ++i) (void)b->ingest_raw(pools[p][i % kPoolPerProducer]);
        });
    for (auto& t : threads) t.join();
    (void)rt->block_on(b->flush());
    return b;
}

// One default bus for the comparisons with the baseline.
std::shared_ptr<EventBus>& shared_bus() {
    static std::shared_ptr<EventBus> bus = warm_bus(0);
    return bus;
}

// The baseline: one mutex-guarded ring of shared buffers per shard (shard = hash mod n), and one
// drainer thread per ring popping up to 1000 events per pass, sleeping 100 us when empty.
class Baseline {
public:
    Baseline() : n_(usable_processors()) {
        for (std::size_t i = 0; i < n_; ++i) rings_.emplace_back(kCap);
        for (std::size_t i = 0; i < n_; ++i) drainers_.emplace_back([this, i] { drain(rings_[i]); });
    }
    ~Baseline() {
        stop_.store(true);
        for (auto& t : drainers_) t.join();
    }
    void push(const RawEvent& e) {
        auto& r = rings_[e.hash % n_];
        Slot slot{e.raw, tsc::now_ns()};
        std::lock_guard lk(r.mu);
        if (r.head - r.tail >= kCap - 1) r.tail++;  // drop the oldest, like the bus's default mode
        r.slots[r.head++ & kMask] = std::move(slot);
    }

private:
    static constexpr std::size_t kCap = std::size_t{1} << 20, kMask = kCap - 1;
    struct Slot {
        Bytes raw;
        std::uint64_t ts = 0;
    };
    struct Ring {
        ShardMutex mu;  // the bus's own lock type: a short critical section, spun on before sleeping
        std::vector<Slot> slots;
        std::uint64_t head = 0, tail = 0;
        explicit Ring(std::size_t cap) : slots(cap) {}
    };
    void drain(Ring& r) {
        std::vector<Slot> out;
        out.reserve(1000);
        while (!stop_.load(std::memory_order_acquire)) {
            {
                std::lock_guard lk(r.mu);
                while (r.tail != r.head && out.size() < 1000) out.push_back(std::move(r.slots[r.tail++ & kMask]));
            }
            if (out.empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
            out.clear();
        }
    }
    std::size_t n_;
    std::deque<Ring> rings_;
    std::vector<std::thread> drainers_;
    std::atomic<bool> stop_{false};
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Bus and baseline runs alternate (which goes first alternates too), so a change in the
// machine's load hits both alike; the medians are compared.
void BM_Ingest(benchmark::State& state) {
    const auto producers = static_cast<std::size_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    auto pools = make_pools(producers, size);
    auto bus = shared_bus();
    Baseline base;
    const double events = static_cast<double>(producers * kEventsPerProducer);
    std::vector<double> bus_rate, base_rate, bus_cpu, base_cpu, bus_all, base_all;
    std::size_t round = 0;
    for (auto _ : state) {
        RunTimes b, r;
        auto bus_round = [&] {
            b = run_producers(producers, pools, [&](const RawEvent& e) { benchmark::DoNotOptimize(bus->ingest_raw(e)); });
            (void)runtime()->block_on(bus->flush());
        };
        auto base_round = [&] { r = run_producers(producers, pools, [&](const RawEvent& e) { base.push(e); }); };
        if (round++ % 2 == 0) {
            bus_round();
            base_round();
        } else {
            base_round();
            bus_round();
        }
        state.SetIterationTime(b.wall);
        bus_rate.push_back(events / b.wall);
        base_rate.push_back(events / r.wall);
        bus_cpu.push_back(b.cpu / events * 1e9);
        base_cpu.push_back(r.cpu / events * 1e9);
        bus_all.push_back(b.process_cpu / events * 1e9);
        base_all.push_back(r.process_cpu / events * 1e9);
    }
    Result res{median(bus_rate), median(base_rate), median(bus_cpu), median(base_cpu), median(bus_all), median(base_all)};
    state.counters["bus_Mev_s"] = res.bus_rate / 1e6;
    state.counters["base_Mev_s"] = res.base_rate / 1e6;
    state.counters["bus_cpu_ns"] = res.bus_cpu_ns;
    state.counters["base_cpu_ns"] = res.base_cpu_ns;
    g_results[{static_cast<int>(producers), static_cast<int>(size)}] = res;
}

void args(benchmark::internal::Benchmark* b) {
    for (int size : {100, 1024})
        for (int producers : {1, 4, 8}) b->Args({producers, size});
    b->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Ingest)->Apply(args);

struct Scaling {
    double rate1 = 0, rate8 = 0;     // events/s, medians
    double cpu1_ns = 0, cpu8_ns = 0;  // process CPU per event, medians
};
Scaling g_scaling;

// Events of one scaling round, shared out among its producers, so that both rounds last about as
// long and a change of the machine's load weighs on them alike.
constexpr std::size_t kScalingEvents = 4'000'000;

// `producers` threads ingesting 100-byte events as a host hands them in: each one copied into a
// pooled buffer and hashed, as the C and Python raw entries do (a fresh buffer per event, not one
// shared by many pushes).
RunTimes host_ingest(EventBus& bus, std::size_t producers) {
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            std::string text = "{\"p\":" + std::to_string(p) + ",\"pad\":\"";
            text.append(100 - text.size() - 2, 'x');
            text += "\"}";
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (std::size_t i = 0; i < kScalingEvents / producers; ++i) {
                Bytes raw = copy_pooled(text.data(), text.size());
                const std::uint64_t h = hash::xxh3_64(raw.span());
                benchmark::DoNotOptimize(bus.ingest_raw(RawEvent{std::move(raw), h}));
            }
        });
    while (ready.load() < producers) std::this_thread::yield();
    const double p0 = process_cpu_seconds();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {wall, 0, process_cpu_seconds() - p0};
}

// The bus alone on 8 shards: 1 producer and 8 producers alternate round by round (which goes
// first alternates too); medians.
void BM_ProducerScaling(benchmark::State& state) {
    auto bus = warm_bus(8);
    std::vector<double> rate1, rate8, cpu1, cpu8;
    std::size_t round = 0;
    auto once = [&](std::size_t producers, std::vector<double>& rate, std::vector<double>& cpu) {
        const RunTimes t = host_ingest(*bus, producers);
        (void)runtime()->block_on(bus->flush());
        const double events = static_cast<double>(kScalingEvents / producers * producers);
        rate.push_back(events / t.wall);
        cpu.push_back(t.process_cpu / events * 1e9);
        return t.wall;
    };
    for (auto _ : state) {
        double wall = 0;
        if (round++ % 2 == 0) {
            once(1, rate1, cpu1);
            wall = once(8, rate8, cpu8);
        } else {
            wall = once(8, rate8, cpu8);
            once(1, rate1, cpu1);
        }
        state.SetIterationTime(wall);
    }
    g_scaling = {median(rate1), median(rate8), median(cpu1), median(cpu8)};
    state.counters["p1_Mev_s"] = g_scaling.rate1 / 1e6;
    state.counters["p8_Mev_s"] = g_scaling.rate8 / 1e6;
    (void)runtime()->block_on(EventBus::shutdown(std::move(bus)));
}
BENCHMARK(BM_ProducerScaling)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Resident memory of a default bus right after construction (before anything else runs).
    {
        auto rt = runtime();
        const std::uint64_t before = resident_bytes();
        auto config = bench::must(EventBusConfigBuilder().build(), "bus configuration");
        auto bus = bench::must(rt->block_on(EventBus::create(*rt, config)), "default event bus");
        const std::uint64_t after = resident_bytes();
        std::printf("default bus: %u shards x %zu slots; resident memory %.1f MiB (process %.1f MiB)\n",
                    bus->num_shards(), config.ring_buffer_capacity,
                    static_cast<double>(after - std::min(before, after)) / (1 << 20),
                    static_cast<double>(after) / (1 << 20));
        (void)rt->block_on(EventBus::shutdown(std::move(bus)));
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (auto& bus = shared_bus()) {
        std::printf("bus totals: %llu events ingested, %llu evicted by drop-oldest in the shards\n",
                    static_cast<unsigned long long>(bus->counters().events_ingested.load()),
                    static_cast<unsigned long long>(bus->shard_totals().events_dropped));
        (void)runtime()->block_on(EventBus::shutdown(std::move(bus)));
    }

    std::printf("CPU per event: producer thread / whole process\n");
    for (const auto& [k, r] : g_results)
        std::printf("%d producers, %4d-byte events: bus %5.2f M events/s (%3.0f / %3.0f ns), baseline %5.2f M events/s "
                    "(%3.0f / %3.0f ns)\n",
                    k.first, k.second, r.bus_rate / 1e6, r.bus_cpu_ns, r.bus_all_ns, r.base_rate / 1e6, r.base_cpu_ns,
                    r.base_all_ns);
    if (g_scaling.rate1 > 0)
        std::printf("8 shards, 100-byte events: 1 producer %.2f M events/s (%.0f ns CPU each), 8 producers %.2f M events/s "
                    "(%.0f ns CPU each)\n",
                    g_scaling.rate1 / 1e6, g_scaling.cpu1_ns, g_scaling.rate8 / 1e6, g_scaling.cpu8_ns);
    // Baseline: one ring per shard behind the bus's lock type, a clock reading per event, drop-oldest
    // and a drainer thread per ring taking 1000 at a time; bus and baseline rounds alternate, medians.
    for (const auto& [k, r] : g_results) std::printf("RATIO ingest_%dp_%db %.3f\n", k.first, k.second, r.bus_rate / r.base_rate);
    // Baseline: the same bus with one producer doing the same 4 M copies, hashes and ingests;
    // 1- and 8-producer rounds alternate, medians.
    if (g_scaling.rate1 > 0) std::printf("RATIO ingest_8p_vs_1p %.3f\n", g_scaling.rate8 / g_scaling.rate1);
    return 0;
}
