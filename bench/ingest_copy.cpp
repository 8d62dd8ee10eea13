// Ingest of a host's 100-byte buffer as a front end's raw ingest does it (copy into a pooled
// shared buffer, hash, ingest_raw) into a default bus with the no-op adapter, against a lock-free
// queue baseline doing the same copy and hash: a moodycamel queue with one producer token per
// thread, each producer enqueuing the pooled copy with its XXH3-64 hash, and one consumer thread
// dequeuing in bulk and releasing the payloads. 1 and 4 producers; the two sides alternate round
// by round in the same process (which goes first alternates too) and medians are compared.
#include <benchmark/benchmark.h>

#include <concurrentqueue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.hpp"
#include "runtime/runtime.hpp"
#include "support/runtime.hpp"
#include "support/setup.hpp"
#include "util/hash.hpp"
#include "util/pooled_bytes.hpp"

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

// Events of one round, shared out among its producers: rounds of either producer count last
// about as long, so a change of the machine's load weighs on them alike.
constexpr std::size_t kEventsPerRound = 2'000'000;
constexpr std::size_t kSize = 100;

std::shared_ptr<rt::Runtime> runtime() { return bench::runtime("bench-copy"); }

std::string host_buffer(std::size_t p) {
    std::string text = "{\"p\":" + std::to_string(p) + ",\"pad\":\"";
    text.append(kSize - text.size() - 2, 'x');
    return text + "\"}";
}

// Runs `producers` threads, each calling push(buffer) for its share of a round; wall seconds.
template <class Push>
double run(std::size_t producers, Push&& push) {
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            const std::string buf = host_buffer(p);
            auto state = push.make_state();
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (std::size_t i = 0; i < kEventsPerRound / producers; ++i) push(state, buf);
        });
    while (ready.load() < producers) std::this_thread::yield();
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct BusPush {
    EventBus* bus;
    int make_state() const { return 0; }
    void operator()(int, const std::string& buf) const {
        Bytes raw = copy_pooled(buf.data(), buf.size());
        const std::uint64_t h = hash::xxh3_64(raw.span());
        benchmark::DoNotOptimize(bus->ingest_raw(RawEvent{std::move(raw), h}));
    }
};

struct QueuePush {
    moodycamel::ConcurrentQueue<RawEvent>* q;
    moodycamel::ProducerToken make_state() const { return moodycamel::ProducerToken(*q); }
    void operator()(moodycamel::ProducerToken& tok, const std::string& buf) const {
        Bytes raw = copy_pooled(buf.data(), buf.size());
        const std::uint64_t h = hash::xxh3_64(raw.span());
        q->enqueue(tok, RawEvent{std::move(raw), h});
    }
};

// One baseline round: the queue, its consumer and the producers; wall seconds of the producers.
double queue_round(std::size_t producers) {
    moodycamel::ConcurrentQueue<RawEvent> q;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        std::vector<RawEvent> out(1024);
        for (;;) {
            const std::size_t n = q.try_dequeue_bulk(out.begin(), out.size());
            for (std::size_t i = 0; i < n; ++i) out[i] = RawEvent{};
            if (n == 0) {
                if (stop.load(std::memory_order_acquire) && q.size_approx() == 0) break;
                std::this_thread::yield();
            }
        }
    });
    const double r = run(producers, QueuePush{&q});
    stop.store(true, std::memory_order_release);
    consumer.join();
    return r;
}

std::map<int, double> g_ratio;

void BM_IngestCopy(benchmark::State& state) {
    const auto producers = static_cast<std::size_t>(state.range(0));
    auto config = bench::must(EventBusConfigBuilder().build(), "bus configuration");
    auto bus = bench::must(runtime()->block_on(EventBus::create(*runtime(), config)), "event bus");
    const double events = static_cast<double>(kEventsPerRound / producers * producers);
    std::vector<double> ours, base;
    std::size_t round = 0;
    for (auto _ : state) {
        double b = 0, r = 0;
        auto bus_round = [&] {
            b = run(producers, BusPush{bus.get()});
            (void)runtime()->block_on(bus->flush());
        };
        if (round++ % 2 == 0) {
            bus_round();
            r = queue_round(producers);
        } else {
            r = queue_round(producers);
            bus_round();
        }
        state.SetIterationTime(b);
        ours.push_back(events / b);
        base.push_back(events / r);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(base.begin(), base.end());
    const double o = ours[ours.size() / 2], q = base[base.size() / 2];
    state.counters["bus_Mev_s"] = o / 1e6;
    state.counters["queue_Mev_s"] = q / 1e6;
    g_ratio[static_cast<int>(producers)] = o / q;
    (void)runtime()->block_on(EventBus::shutdown(std::move(bus)));
}
BENCHMARK(BM_IngestCopy)->Arg(1)->Arg(4)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Baseline: a moodycamel queue fed with the same pooled copy and hash per event, drained in
    // bulk by one consumer; medians of interleaved rounds.
    for (const auto& [p, r] : g_ratio) std::printf("RATIO ingest_copy_%dp_vs_moodycamel %.3f\n", p, r);
    return 0;
}
