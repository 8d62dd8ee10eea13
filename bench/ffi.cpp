// The cost of the C entry kiv_ingest_raw against EventBus::ingest_raw called directly with the
// same bytes, copied and hashed by the caller as the entry does (a pooled copy and XXH3-64), 4
// producer threads each; the two sides alternate round by round in the same run, medians.
// The C side is the real shared library, loaded from the build tree (libkiv.so beside bench/, or
// the path in KIV_LIBRARY), so the call goes through its exported entry like a host's would.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.hpp"
#include "kiv.h"
#include "runtime/runtime.hpp"
#include "support/libkiv.hpp"
#include "support/setup.hpp"
#include "util/pooled_bytes.hpp"

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kProducers = 4;
constexpr std::size_t kEventsPerProducer = 500'000;
constexpr std::size_t kPool = 1024;
constexpr const char* kConfig = R"({"num_shards":4,"ring_buffer_capacity":65536})";

struct CApi {
    void* lib = nullptr;
    decltype(&kiv_init) init = nullptr;
    decltype(&kiv_ingest_raw) ingest_raw = nullptr;
    decltype(&kiv_shutdown) shutdown = nullptr;
};

CApi load_c_api() {
    CApi api;
    api.lib = bench::open_libkiv();
    api.init = bench::entry<decltype(&kiv_init)>(api.lib, "kiv_init");
    api.ingest_raw = bench::entry<decltype(&kiv_ingest_raw)>(api.lib, "kiv_ingest_raw");
    api.shutdown = bench::entry<decltype(&kiv_shutdown)>(api.lib, "kiv_shutdown");
    return api;
}

// ~100-byte JSON events, one pool per producer.
std::vector<std::vector<std::string>> make_pools() {
    std::vector<std::vector<std::string>> pools(kProducers);
    for (std::size_t p = 0; p < kProducers; ++p) {
        for (std::size_t i = 0; i < kPool; ++i) {
            std::string text = "{\"p\":" + std::to_string(p) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"";
            text.append(100 - text.size() - 2, 'x');
            text += "\"}";
            pools[p].push_back(std::move(text));
        }
    }
    return pools;
}

template <class Push>
double run_producers(const std::vector<std::vector<std::string>>& pools, Push&& push) {
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            const auto& pool = pools[p];
            for (std::size_t i = 0; i < kEventsPerProducer; ++i) push(pool[i % kPool]);
        });
    }
    while (ready.load() < kProducers) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Setup {
    CApi api;
    KivBusHandle* c_bus = nullptr;
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<EventBus> bus;
    std::vector<std::vector<std::string>> pools = make_pools();
};

Setup& setup() {
    static Setup s = [] {
        Setup s;
        s.api = load_c_api();
        s.c_bus = s.api.init(kConfig);
        if (s.c_bus == nullptr) bench::fail(std::string("kiv_init with ") + kConfig, "returned NULL");
        s.runtime = bench::must(rt::Runtime::create("bench-ffi", 0), "runtime");
        auto config = bench::must(EventBusConfigBuilder().num_shards(4).ring_buffer_capacity(65536).build(),
                                  "bus configuration");
        s.bus = bench::must(s.runtime->block_on(EventBus::create(*s.runtime, config)), "event bus");
        return s;
    }();
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double g_direct_rate = 0, g_c_rate = 0;

void BM_IngestRaw4Threads(benchmark::State& state) {
    Setup& s = setup();
    auto direct = [&](const std::string& e) {
        benchmark::DoNotOptimize(s.bus->ingest_raw(RawEvent::from(copy_pooled(e.data(), e.size()))));
    };
    auto c_entry = [&](const std::string& e) {
        benchmark::DoNotOptimize(
            s.api.ingest_raw(s.c_bus, reinterpret_cast<const std::uint8_t*>(e.data()), e.size()));
    };
    // Warm both buses (ring pages, allocator caches) before measuring.
    run_producers(s.pools, direct);
    run_producers(s.pools, c_entry);
    std::vector<double> direct_rate, c_rate;
    const double events = static_cast<double>(kProducers * kEventsPerProducer);
    std::size_t round = 0;
    for (auto _ : state) {
        double d = 0, c = 0;
        if (round++ % 2 == 0) {
            d = run_producers(s.pools, direct);
            c = run_producers(s.pools, c_entry);
        } else {
            c = run_producers(s.pools, c_entry);
            d = run_producers(s.pools, direct);
        }
        state.SetIterationTime(c);
        direct_rate.push_back(events / d);
        c_rate.push_back(events / c);
    }
    g_direct_rate = median(direct_rate);
    g_c_rate = median(c_rate);
    state.counters["direct_Mev_s"] = g_direct_rate / 1e6;
    state.counters["c_entry_Mev_s"] = g_c_rate / 1e6;
}
BENCHMARK(BM_IngestRaw4Threads)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ffi: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    Setup& s = setup();
    (void)s.api.shutdown(s.c_bus);
    (void)s.runtime->block_on(EventBus::shutdown(std::move(s.bus)));
    if (g_direct_rate > 0) {
        std::printf("kiv_ingest_raw, %zu threads, 100-byte events: C entry %.2f M events/s, direct call %.2f M events/s\n",
                    kProducers, g_c_rate / 1e6, g_direct_rate / 1e6);
        // Baseline: EventBus::ingest_raw of a pooled copy hashed with XXH3-64, the entry's own work
        // without its handle, in-flight and UTF-8 checks; interleaved rounds, medians.
        std::printf("RATIO ffi_ingest_raw_4t %.3f\n", g_c_rate / g_direct_rate);
    }
    return 0;
}
