// A tour of the event bus with default settings: several producer threads ingest a few million
// JSON events, then the bus is flushed and shut down and a summary is printed.
//
//   bus_demo [events-per-producer]     (default 500000)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bus/event_bus.hpp"
#include "demo_support.hpp"
#include "runtime/runtime.hpp"
#include "shard/shard_manager.hpp"
#include "util/pooled_bytes.hpp"

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

// Four threads push generated JSON events into one shared bus while the main thread prints
// progress from the bus's counters. The shared state is a pair of atomics, one counting the
// producers still running and one holding the time the last of them finished. After the join the
// order matters: flush, copy the per-shard numbers out, take shared ownership of the totals, and
// then give the bus to shutdown, because the summary is printed when the bus pointer has been
// moved away. The exit status is 0 when both flush and shutdown succeed.
constexpr int kProducers = 4;
constexpr std::uint64_t kDefaultEventsPerProducer = 500'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t kEventsPerProducer = demo::count_argument(argc, argv, kDefaultEventsPerProducer);
    // A count of 0 means the argument was refused and the usage line is already printed, so status
    // 2 tells bad usage apart from status 1, a failed start.
    if (kEventsPerProducer == 0) return 2;
    auto runtime = demo::start_runtime();
    if (!runtime) return 1;
    auto& rt = *runtime;
    std::shared_ptr<EventBus> bus = demo::start_bus(rt, EventBusConfigBuilder());
    if (!bus) return 1;
    // This is a reference obtained through the bus, so use it only while `bus` is still held.
    // After the shutdown below, the summary reads through `counters_ref` instead.
    const auto& counters = bus->counters();

    std::printf("kiv event bus: %u shards x %zu slots, %s adapter, producer nonce %016llx\n", bus->num_shards(),
                bus->config().ring_buffer_capacity, std::string(bus->adapter()->name()).c_str(),
                static_cast<unsigned long long>(bus->producer_nonce()));
    std::printf("%d producer threads ingest %llu events each...\n", kProducers,
                static_cast<unsigned long long>(kEventsPerProducer));

    const auto start = Clock::now();
    std::atomic<int> running{kProducers};
    // Set by the last producer to finish: the progress loop below wakes only every 250 ms, so
    // the time it sees the end would round the ingest time up to its ticks.
    std::atomic<Clock::rep> ingest_end{0};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // `p` is captured by value because the loop changes it while the threads start. The rest
        // is captured by reference, which holds because main joins every producer before those
        // locals go away.
        producers.emplace_back([&, p] {
            // Each event is written into one reused buffer and copied into pooled storage: no
            // allocation per event on this thread, and none to free on the bus's threads.
            fmt::memory_buffer text;
            for (std::uint64_t i = 0; i < kEventsPerProducer; ++i) {
                text.clear();
                // Doubled braces are literal ones in fmt. Producer 0 at i = 1 writes
                // {"producer":0,"seq":1,"kind":"view","value":919}, since 1 % 3 is 1 and 7919 %
                // 1000 is 919.
                fmt::format_to(std::back_inserter(text), R"({{"producer":{},"seq":{},"kind":"{}","value":{}}})", p, i,
                               i % 3 == 0 ? "click" : i % 3 == 1 ? "view" : "buy", (i * 7919) % 1000);
                if (!bus->ingest_raw(RawEvent::from(copy_pooled(text.data(), text.size()))))
                    refused.fetch_add(1, std::memory_order_relaxed);
            }
            // fetch_sub returns the value before the subtraction, so exactly one thread sees 1:
            // the last to finish. That thread alone stores the end time.
            if (running.fetch_sub(1) == 1) ingest_end.store(Clock::now().time_since_epoch().count());
        });
    }

    const bool tty = ::isatty(STDOUT_FILENO) != 0;
    // The signed constant is converted to 64 bits before the multiplication. With the default
    // count this is 4 * 500000 = 2000000.
    const std::uint64_t total = kProducers * kEventsPerProducer;
    while (running.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::uint64_t in = counters.events_ingested.load();
        // On a terminal the carriage return redraws one line in place. When the output is
        // redirected, each sample gets its own line instead.
        std::printf("%s  ingested %9llu / %llu  (%5.1f%%), dispatched %9llu%s", tty ? "\r" : "",
                    static_cast<unsigned long long>(in), static_cast<unsigned long long>(total),
                    100.0 * static_cast<double>(in) / static_cast<double>(total),
                    static_cast<unsigned long long>(counters.events_dispatched.load()), tty ? "" : "\n");
        // The terminal form has no newline at its end, so without the flush it could sit in
        // stdout's buffer and the progress would not show.
        std::fflush(stdout);
    }
    // The loop above can see `running` at 0 just before the last producer stores `ingest_end`.
    // Joining first makes sure the store has happened before it is read.
    for (auto& t : producers) t.join();
    const double ingest_s =
        std::chrono::duration<double>(Clock::time_point(Clock::duration(ingest_end.load())) - start).count();
    if (tty) std::printf("\n");

    auto flushed = rt.block_on(bus->flush());
    // Measured from the start of ingest, so the time printed for the flush includes the ingest
    // time and is not the flush alone.
    const double flushed_s = seconds_since(start);
    // The shard counters are reached through the bus's manager, so they are read here, after the
    // flush and before the bus pointer is given away.
    const auto per_shard = bus->manager()->table().counters;
    std::vector<std::uint64_t> shard_in, shard_dropped, shard_batches;
    for (const auto& c : per_shard) {
        shard_in.push_back(c->events_ingested.load());
        shard_dropped.push_back(c->events_dropped.load());
        shard_batches.push_back(c->batches_dispatched.load());
    }
    // Shared ownership keeps the totals alive past the bus, and it must be taken before the move
    // on the next statement.
    auto counters_ref = bus->shared_counters();
    auto down = rt.block_on(EventBus::shutdown(std::move(bus)));

    std::printf("\n== summary\n");
    std::printf("ingest    %llu events in %.2f s: %.2f M events/s\n",
                static_cast<unsigned long long>(counters_ref->events_ingested.load()), ingest_s,
                static_cast<double>(counters_ref->events_ingested.load()) / ingest_s / 1e6);
    std::printf("flush     %s after %.2f s\n", flushed ? "ok" : flushed.error().display().c_str(), flushed_s);
    std::printf("shutdown  %s\n", down ? "ok" : down.error().display().c_str());
    std::printf("delivered %llu events in %llu batches\n",
                static_cast<unsigned long long>(counters_ref->events_dispatched.load()),
                static_cast<unsigned long long>(counters_ref->batches_dispatched.load()));
    std::printf("dropped   %llu refused to producers, %llu evicted by drop-oldest\n",
                static_cast<unsigned long long>(counters_ref->events_dropped.load()),
                [&] {
                    std::uint64_t n = 0;
                    for (auto d : shard_dropped) n += d;
                    return static_cast<unsigned long long>(n);
                }());
    std::printf("\nshard  ingested   evicted  batches\n");
    for (std::size_t i = 0; i < shard_in.size(); ++i)
        std::printf("%5zu %9llu %9llu %8llu\n", i, static_cast<unsigned long long>(shard_in[i]),
                    static_cast<unsigned long long>(shard_dropped[i]),
                    static_cast<unsigned long long>(shard_batches[i]));
    return flushed && down ? 0 : 1;
}
