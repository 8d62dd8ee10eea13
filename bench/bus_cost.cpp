// What an event bus costs when it is not busy: building one with the largest shard count
// (65,535 shards of 1,024 slots) against a budget of one second; the processor time an idle
// default bus uses over 5 s against a budget of 1 % of one core; and ingest into a freshly built
// default bus against the same ingest into one whose rings were already used (cold start).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.hpp"
#include "runtime/runtime.hpp"
#include "support/runtime.hpp"
#include "support/setup.hpp"

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t resident_bytes() {
    std::ifstream f("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::shared_ptr<rt::Runtime> runtime() { return bench::runtime("bench-cost"); }

std::shared_ptr<EventBus> build(EventBusConfigBuilder builder) {
    auto config = bench::must(builder.build(), "bus configuration");
    return bench::must(runtime()->block_on(EventBus::create(*runtime(), config)), "event bus");
}

void stop(std::shared_ptr<EventBus> bus) { (void)runtime()->block_on(EventBus::shutdown(std::move(bus))); }

double g_build_seconds = 0;
double g_idle_cores = 0;
double g_cold_seconds = 0, g_warm_seconds = 0;

void BM_Build65535Shards(benchmark::State& state) {
    std::vector<double> times;
    double resident_mib = 0;
    for (auto _ : state) {
        const std::uint64_t before = resident_bytes();
        const auto t0 = Clock::now();
        auto bus = build(EventBusConfigBuilder().num_shards(65535).ring_buffer_capacity(1024));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // The first build's growth: later ones reuse the memory the allocator kept.
        resident_mib = std::max(resident_mib, static_cast<double>(resident_bytes() - std::min(before, resident_bytes())) / (1 << 20));
        state.SetIterationTime(s);
        times.push_back(s);
        stop(std::move(bus));
    }
    std::sort(times.begin(), times.end());
    g_build_seconds = times[times.size() / 2];
    state.counters["resident_MiB"] = resident_mib;
}
BENCHMARK(BM_Build65535Shards)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleDefaultBus(benchmark::State& state) {
    for (auto _ : state) {
        auto bus = build(EventBusConfigBuilder());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // construction's own work settles
        const double c0 = process_cpu_seconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        g_idle_cores = (process_cpu_seconds() - c0) / wall;
        state.SetIterationTime(wall);
        state.counters["idle_cores"] = g_idle_cores;
        state.counters["resident_MiB"] = static_cast<double>(resident_bytes()) / (1 << 20);
        stop(std::move(bus));
    }
}
BENCHMARK(BM_IdleDefaultBus)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 2 M events of 100 bytes from 4 producers; the wall time until the last producer is done.
double ingest_2m(EventBus& bus) {
    constexpr std::size_t kProducers = 4, kPerProducer = 500'000, kPool = 1024;
    std::vector<std::vector<RawEvent>> pools(kProducers);
    for (std::size_t p = 0; p < kProducers; ++p)
        for (std::size_t i = 0; i < kPool; ++i) {
            std::string text = "{\"p\":" + std::to_string(p) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"";
            text.append(100 - text.size() - 2, 'x');
            text += "\"}";
            pools[p].push_back(RawEvent::from(Bytes::from_string(std::move(text))));
        }
    std::atomic<bool> go{false};
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (std::size_t i = 0; i < kPerProducer; ++i) benchmark::DoNotOptimize(bus.ingest_raw(pools[p][i % kPool]));
        });
    while (ready.load() < kProducers) std::this_thread::yield();
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_IngestColdVsWarm(benchmark::State& state) {
    std::vector<double> cold, warm;
    for (auto _ : state) {
        auto bus = build(EventBusConfigBuilder());
        const double c = ingest_2m(*bus);
        (void)runtime()->block_on(bus->flush());
        // Warm: every ring has been used once all the way round.
        const std::size_t slots = std::size_t{bus->num_shards()} * bus->config().ring_buffer_capacity;
        for (std::size_t done = 2'000'000; done < slots * 5 / 4; done += 2'000'000) {
            (void)ingest_2m(*bus);
            (void)runtime()->block_on(bus->flush());
        }
        const double w = ingest_2m(*bus);
        (void)runtime()->block_on(bus->flush());
        stop(std::move(bus));
        cold.push_back(c);
        warm.push_back(w);
        state.SetIterationTime(c);
    }
    std::sort(cold.begin(), cold.end());
    std::sort(warm.begin(), warm.end());
    g_cold_seconds = cold[cold.size() / 2];
    g_warm_seconds = warm[warm.size() / 2];
    state.counters["cold_Mev_s"] = 2.0 / g_cold_seconds;
    state.counters["warm_Mev_s"] = 2.0 / g_warm_seconds;
}
BENCHMARK(BM_IngestColdVsWarm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("65535 shards built in %.3f s; idle default bus uses %.4f cores; 2M events cold %.3f s, warm %.3f s\n",
                g_build_seconds, g_idle_cores, g_cold_seconds, g_warm_seconds);
    // Budget, not a baseline: one second for building the largest bus; median of 5 builds.
    if (g_build_seconds > 0) std::printf("RATIO shards_65535_budget %.3f\n", 1.0 / g_build_seconds);
    // Budget, not a baseline: 1 % of one core for an idle default bus over 5 s.
    if (g_idle_cores > 0) std::printf("RATIO idle_budget %.3f\n", 0.01 / g_idle_cores);
    // Baseline: the same ingest into the same bus once every ring has been used (its pages
    // committed); each round measures both, medians of 5.
    if (g_cold_seconds > 0) std::printf("RATIO ingest_cold_vs_warm %.3f\n", g_warm_seconds / g_cold_seconds);
    return 0;
}
