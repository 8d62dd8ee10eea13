// The event bus over Redis Streams: ingest events on four shards, flush them into per-shard streams,
// then read everything back with the composite cursor, and once more through a filter.
// Usage: redis_demo <redis-url> [events]     (default 200000)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bus/event_bus.hpp"
#include "demo_support.hpp"
#include "runtime/runtime.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kDefaultEvents = 200'000;
// Upper limit on events per poll. The default 200,000 events therefore take at least 200 polls to
// read back.
constexpr std::size_t kPage = 1000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Totals of one full read. `events` counts everything returned, while `sample` keeps copies of the
// first three at most. An empty `error` means no poll failed; after a failure the counts still
// cover the pages read before it.
struct Drained {
    std::uint64_t events = 0;
    std::uint64_t polls = 0;
    std::vector<StoredEvent> sample;
    std::string error;
};

// Polls page after page, carrying the cursor, until the bus says there is no more.
Drained drain(rt::Runtime& rt, EventBus& bus, std::shared_ptr<const consumer::Filter> filter) {
    Drained d;
    std::optional<std::string> cursor;
    // The bound ends the loop even if `has_more` never turns false. At 1000 events a page it
    // leaves room for 100 million events.
    for (int guard = 0; guard < 100'000; ++guard) {
        // Built anew on each pass because the request is moved into `poll`. The cursor and the
        // filter are copied in, so both survive for the next page; the first page has no cursor.
        consumer::ConsumeRequest req;
        req.limit = kPage;
        req.cursor = cursor;
        req.filter = filter;
        auto r = rt.block_on(bus.poll(std::move(req)));
        if (!r) {
            d.error = r.error().display();
            break;
        }
        ++d.polls;
        d.events += r->events.size();
        for (auto& ev : r->events)
            if (d.sample.size() < 3) d.sample.push_back(ev);
        cursor = r->next_id;
        if (!r->has_more) break;
    }
    return d;
}

}  // namespace

// Exit code 2 means unusable arguments, 1 a failed start, filter or final check, and 0 a run whose
// counts add up.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <redis-url> [events]\n", argv[0]);
        return 2;
    }
    // Shifted by one so that the URL sits where a program name normally would and the event count
    // follows it.
    const std::uint64_t kEvents = demo::count_argument(argc - 1, argv + 1, kDefaultEvents);
    if (kEvents == 0) return 2;
    auto runtime = demo::start_runtime();
    if (!runtime) return 1;
    auto& rt = *runtime;

    RedisAdapterConfig redis;
    redis.url = argv[1];
    redis.prefix = "kiv-demo";
    redis.pipeline_size = 100;
    redis.connect_timeout = 2s;
    redis.command_timeout = 5s;
    std::shared_ptr<EventBus> bus =
        demo::start_bus(rt, EventBusConfigBuilder().num_shards(4).adapter(AdapterConfig::redis(redis)));
    if (!bus) return 1;
    std::printf("\nkiv event bus over Redis Streams: %u shards, stream prefix \"%s\"\n", bus->num_shards(),
                redis.prefix.c_str());

    auto start = Clock::now();
    std::uint64_t refused = 0;
    for (std::uint64_t i = 0; i < kEvents; ++i) {
        // Doubled braces are literal braces to fmt. Multiples of 4 become "buy", odd numbers
        // "view", the rest "click": i = 5 gives kind "view" and value 39595 % 1000 = 595.
        std::string text = fmt::format(R"({{"seq":{},"kind":"{}","value":{}}})", i,
                                       i % 4 == 0 ? "buy" : i % 2 ? "view" : "click", (i * 7919) % 1000);
        // A refused event is counted and not retried, so its `seq` is missing from the streams.
        if (!bus->ingest_raw(RawEvent::from(Bytes::from_string(std::move(text))))) ++refused;
    }
    // Flush waits for the rings and the batches in flight only within short bounds; a backend slower
    // than ingest needs longer, so wait for the counters before measuring (bounded as well).
    const auto& c = bus->counters();
    // Dropped events count as settled, otherwise a single drop would hold the loop for all 3000
    // rounds, about 30 seconds.
    for (int i = 0; i < 3000 && c.events_dispatched.load() + c.events_dropped.load() < c.events_ingested.load(); ++i)
        std::this_thread::sleep_for(10ms);
    auto flushed = rt.block_on(bus->flush());
    // Taken after the wait and the flush, so the rate covers storing and not just ingest.
    const double store_s = seconds_since(start);
    std::printf("stored    %llu events in %.2f s: %.0f events/s (flush %s, %llu refused)\n",
                static_cast<unsigned long long>(bus->counters().events_dispatched.load()), store_s,
                static_cast<double>(bus->counters().events_dispatched.load()) / store_s,
                flushed ? "ok" : flushed.error().display().c_str(), static_cast<unsigned long long>(refused));

    start = Clock::now();
    Drained all = drain(rt, *bus, nullptr);
    const double read_s = seconds_since(start);
    std::printf("polled    %llu events back in %llu polls, %.2f s: %.0f events/s%s%s\n",
                static_cast<unsigned long long>(all.events), static_cast<unsigned long long>(all.polls), read_s,
                static_cast<double>(all.events) / read_s, all.error.empty() ? "" : " - ", all.error.c_str());

    // Value is 0 exactly when i is a multiple of 1000, and those are all "buy". With 200,000
    // events stored, 50,000 buys less 200 leaves 49,800 matches.
    const char* filter_text = R"({"$and":[{"path":"kind","value":"buy"},{"$not":{"path":"value","value":0}}]})";
    auto filter = consumer::parse_filter(filter_text);
    if (!filter) {
        std::fprintf(stderr, "%s\n", filter.error().display().c_str());
        return 1;
    }
    Drained buys = drain(rt, *bus, *filter);
    std::printf("filtered  %llu events match %s\n", static_cast<unsigned long long>(buys.events), filter_text);

    std::printf("\nsample of stored events:\n");
    // `%s` needs a terminated string, hence the copy of the raw view.
    for (const auto& ev : buys.sample)
        std::printf("  shard %u  id %-16s  %s\n", ev.shard_id, ev.id.c_str(), std::string(ev.raw.view()).c_str());

    // Shutdown takes over the pointer, so neither `bus` nor the counter reference `c` may be used
    // below.
    auto down = rt.block_on(EventBus::shutdown(std::move(bus)));
    std::printf("shutdown  %s\n", down ? "ok" : down.error().display().c_str());
    // The count must match exactly: extra events fail the run just as missing ones do, while
    // refused ones are allowed for.
    const bool ok = flushed && down && all.error.empty() && buys.error.empty() && all.events == kEvents - refused;
    return ok ? 0 : 1;
}
