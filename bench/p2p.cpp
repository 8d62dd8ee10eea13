// The point-to-point adapter end to end over loopback, against the bare encrypted UDP pipe of
// support/bare_aead.hpp (frame, seal, sendmmsg; recvmmsg, open, split) moving the same events.
// Throughput: bursts of 64 full packets from on_batch to the events popped by poll_shard on the peer;
// events of 64 B (119 per packet) and of 1 KiB (7 per packet). Latency: one 64-byte event every
// millisecond, from on_batch to the poll that returns it, against one event a millisecond through
// the bare pipe, from its send to its opening; the median of each round is reported.
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/kiv/kiv_adapter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "support/bare_aead.hpp"
#include "support/rates.hpp"
#include "support/setup.hpp"
#include "util/pooled_bytes.hpp"
#include "transport/support/loopback.hpp"

using namespace kiv;
using namespace kiv::transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBurst = 64;  // packets per iteration
// As the point-to-point receiver asks for.
constexpr int kSocketBuffer = 64 * 1024 * 1024;
// A consumer that finds nothing waits this long before it polls again.
constexpr auto kPollPause = std::chrono::microseconds(50);

struct Shape {
    const char* name;
    std::size_t size, per_packet;
};
// As many events as fill a packet's 8,112 bytes of frames.
constexpr Shape kShapes[] = {{"64b", 64, MAX_PAYLOAD_LEN / (64 + 4)}, {"1k", 1024, MAX_PAYLOAD_LEN / (1024 + 4)}};

constexpr std::size_t kLatencySamples = 200;
constexpr auto kLatencyGap = std::chrono::milliseconds(1);
constexpr std::size_t kLatencyEvent = 64;

struct Pair {
    std::shared_ptr<rt::Runtime> rt;
    std::unique_ptr<KivAdapter> a, b;

    ~Pair() {
        if (a) (void)rt->block_on(a->shutdown());
        if (b) (void)rt->block_on(b->shutdown());
    }
};

// Three runtime threads: the sender, the adapter's receiver and the consumer each have one.
std::unique_ptr<Pair> connect() {
    auto p = std::make_unique<Pair>();
    p->rt = bench::must(rt::Runtime::create("kiv-bench", 3), "runtime");
    const auto kp = StaticKeypair::generate();
    KivAdapterConfig r, i;
    std::array<std::uint8_t, 32> psk;
    psk.fill(7);
    for (auto* c : {&r, &i}) c->psk = Secret<32>(std::span<const std::uint8_t, 32>(psk));
    r.role = KivRole::Responder;
    r.static_keypair = kp;
    r.bind_addr = kiv::transport::testing::free_udp_addr();
    i.bind_addr = *SocketAddr::parse("127.0.0.1:0");
    i.peer_addr = r.bind_addr;
    i.peer_static_pubkey = kp.public_key;
    const std::string responder_at = r.bind_addr.to_string();
    p->b = bench::must(KivAdapter::create(std::move(r)), "responder adapter");
    p->a = bench::must(KivAdapter::create(std::move(i)), "initiator adapter");
    auto waiting = p->rt->spawn(p->b->init());
    // The initiator goes once the responder's socket is bound (or its init has ended, failed).
    while (!p->b->socket() && !waiting.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!p->b->socket()) {
        bench::must(bench::must(p->rt->block_on(waiting.join()), "responder init task"), "responder init on " + responder_at);
    }
    bench::must(p->rt->block_on(p->a->init()), "initiator init (handshake with " + responder_at + ")");
    bench::must(bench::must(p->rt->block_on(waiting.join()), "responder init task"), "responder init on " + responder_at);
    return p;
}

// CPU time of the whole process (every thread), ns.
std::uint64_t process_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Throughput figures of one round: the rate, lost events, and the CPU every thread spent per event.
void report_rate(benchmark::State& state, std::uint64_t sent, std::uint64_t delivered, std::uint64_t cpu_ns) {
    if (delivered < sent) state.counters["lost"] = static_cast<double>(sent - delivered);
    if (delivered > 0) state.counters["cpu_ns_per_event"] = static_cast<double>(cpu_ns) / static_cast<double>(delivered);
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}

std::uint64_t now_ns() { return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()); }

void sleep_until(Clock::time_point t) {
    const auto ns = t.time_since_epoch().count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The median of a round's latencies, as the iteration's time (so the rate is its inverse).
void report_latency(benchmark::State& state, std::vector<std::uint64_t> ns, std::size_t wanted) {
    if (ns.size() < wanted) state.SkipWithError("samples lost");
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    const double p50 = static_cast<double>(ns[ns.size() / 2]) * 1e-9;
    state.SetIterationTime(p50);
    state.counters["p50_us"] = p50 * 1e6;
    state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) * 1e-3;
}

void BM_P2p(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    auto p = connect();
    std::vector<std::string> texts;
    for (char c = 'a'; c <= 'z'; ++c) texts.emplace_back(s.size, c);
    const std::size_t per_burst = s.per_packet * kBurst;
    // Events as the bus's ingest stores them: copies carved from the thread's pooled chunks.
    auto make_batch = [&] {
        Batch b;
        b.events.reserve(per_burst);
        for (std::size_t k = 0; k < per_burst; ++k) {
            const std::string& t = texts[k % texts.size()];
            b.events.push_back(InternalEvent{copy_pooled(t.data(), t.size()), 0, 0});
        }
        return b;
    };
    // A consumer polls all along, as a host would, while each iteration hands one burst to on_batch
    // and waits until the consumer has seen all of it.
    std::atomic<std::uint64_t> consumed{0}, target{0};
    std::atomic<bool> stop{false};
    rt::Notify reached;
    auto consume = [&]() -> rt::Task<void> {
        while (!stop.load(std::memory_order_relaxed)) {
            auto r = co_await p->b->poll_shard(0, std::nullopt, 100000);
            const std::size_t n = r ? r->events.size() : 0;
            if (n == 0) {
                co_await rt::sleep(kPollPause);
            } else if (consumed.fetch_add(n) + n >= target.load()) {
                reached.notify_one();
            }
        }
    };
    auto consumer = p->rt->spawn(consume());
    auto burst = [&](Batch b) -> rt::Task<void> {
        if (!co_await p->a->on_batch(std::move(b))) co_return;
        const auto end = Clock::now() + std::chrono::seconds(1);
        while (consumed.load() < target.load() && Clock::now() < end) {
            (void)co_await rt::timeout(std::chrono::milliseconds(100), reached.notified());
        }
    };
    std::uint64_t cpu = 0;
    for (auto _ : state) {
        // The bus hands each batch over once; making the next one is not timed.
        state.PauseTiming();
        Batch b = make_batch();
        target += per_burst;
        state.ResumeTiming();
        const std::uint64_t cpu0 = process_cpu_ns();
        p->rt->block_on(burst(std::move(b)));
        cpu += process_cpu_ns() - cpu0;
    }
    stop = true;
    (void)p->rt->block_on(consumer.join());
    report_rate(state, target.load(), consumed.load(), cpu);
    state.SetLabel(s.name);
}

struct CountEvents {
    void operator()(std::span<const std::uint8_t> e) const { benchmark::DoNotOptimize(e.data()); }
};

void BM_Bare(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    const bench::BareKey key = bench::bare_key();
    bench::BareAeadReceiver<CountEvents> rx{kSocketBuffer, key, {}};
    bench::BareAeadSender tx{kSocketBuffer, key};
    const std::vector<std::string> events(s.per_packet * kBurst, std::string(s.size, 'a'));
    const std::uint64_t start = rx.events();
    for (auto _ : state) {
        const std::uint64_t target = rx.events() + events.size();
        tx.send(events, rx.addr());
        const auto end = Clock::now() + std::chrono::seconds(1);
        while (rx.events() < target && Clock::now() < end) std::this_thread::yield();
    }
    const std::uint64_t sent = state.iterations() * events.size();
    const std::uint64_t delivered = rx.events() - start;
    if (delivered < sent) state.counters["lost"] = static_cast<double>(sent - delivered);
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.SetLabel(s.name);
}

void BM_P2pLatency(benchmark::State& state) {
    auto p = connect();
    for (auto _ : state) {
        std::vector<std::uint64_t> ns;
        ns.reserve(kLatencySamples);
        // The consumer polls without pause, so what is measured is the adapter's own delay.
        auto consume = [&]() -> rt::Task<void> {
            const auto end = Clock::now() + kLatencyGap * kLatencySamples + std::chrono::seconds(1);
            while (ns.size() < kLatencySamples && Clock::now() < end) {
                auto r = co_await p->b->poll_shard(0, std::nullopt, 100);
                if (!r || r->events.empty()) {
                    // Straight back onto the executor's queue, not through the timer queue.
                    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
                    continue;
                }
                const std::uint64_t at = now_ns();
                for (const auto& e : r->events) {
                    std::uint64_t stamp = 0;
                    std::memcpy(&stamp, e.raw.data(), sizeof stamp);
                    ns.push_back(at - stamp);
                }
            }
        };
        // The producer is a task as well, like the bus's shard worker that calls on_batch.
        auto produce = [&]() -> rt::Task<void> {
            std::string ev(kLatencyEvent, 'x');
            for (std::size_t k = 0; k < kLatencySamples; ++k) {
                co_await rt::sleep(kLatencyGap);
                const std::uint64_t stamp = now_ns();
                std::memcpy(ev.data(), &stamp, sizeof stamp);
                Batch b;
                b.events.push_back(InternalEvent{Bytes::copy_from(ev), 0, 0});
                (void)co_await p->a->on_batch(std::move(b));
            }
        };
        auto consumer = p->rt->spawn(consume());
        p->rt->block_on(produce());
        (void)p->rt->block_on(consumer.join());
        report_latency(state, std::move(ns), kLatencySamples);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

struct RecordLatency {
    std::vector<std::uint64_t>* ns;
    void operator()(std::span<const std::uint8_t> e) const {
        std::uint64_t stamp = 0;
        std::memcpy(&stamp, e.data(), sizeof stamp);
        ns->push_back(now_ns() - stamp);
    }
};

void BM_BareLatency(benchmark::State& state) {
    const bench::BareKey key = bench::bare_key();
    std::vector<std::uint64_t> ns;
    ns.reserve(kLatencySamples);
    bench::BareAeadReceiver<RecordLatency> rx{kSocketBuffer, key, RecordLatency{&ns}};
    bench::BareAeadSender tx{kSocketBuffer, key};
    std::vector<std::uint8_t> ev(kLatencyEvent, 'x');
    for (auto _ : state) {
        const std::uint64_t target = rx.events() + kLatencySamples;
        auto next = Clock::now();
        for (std::size_t k = 0; k < kLatencySamples; ++k) {
            sleep_until(next += kLatencyGap);
            const std::uint64_t stamp = now_ns();
            std::memcpy(ev.data(), &stamp, sizeof stamp);
            const std::span<const std::uint8_t> one[] = {ev};
            tx.send(one, rx.addr());
        }
        const auto end = Clock::now() + std::chrono::seconds(1);
        while (rx.events() < target && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        report_latency(state, ns, kLatencySamples);  // the receiver has recorded every counted event
        ns.clear();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Medians of 7 rounds, both sides interleaved in random order.
BENCHMARK(BM_P2p)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Bare)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_P2pLatency)->UseManualTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareLatency)->UseManualTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    kiv::bench::print_ratios(
        reporter,
        {
            // Baseline: the bare loop sealing, sending, receiving and opening the same full datagrams.
            {"p2p_vs_bare_aead_udp_64b", "BM_P2p/0/real_time", "BM_Bare/0/real_time"},
            {"p2p_vs_bare_aead_udp_1k", "BM_P2p/1/real_time", "BM_Bare/1/real_time"},
            // Baseline: the bare loop's median one-way delay for the same event; the rates are the
            // inverse medians, so the ratio is bare p50 over ours.
            {"latency_p50_bare_over_p2p", "BM_P2pLatency/manual_time", "BM_BareLatency/manual_time"},
        });
    return 0;
}
