/*
 * Ingests 400 distinct JSON events into one bus, flushes it, then polls a second bus over the
 * connected transport pair until as many distinct events have come back. Comparing two sets
 * ignores arrival order, so what is tested is content and repeats, not sequence. Both buses are
 * shut down last, after the comparison.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bus/event_bus.hpp"
#include "kiv/support.hpp"
#include "support.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace std::chrono_literals;

// A sender bus of 4 shards (4 streams) into a receiver bus; the consumer passes each poll's cursor
// back and takes small pages, so the pages cut events off and interleave the streams' ids.
TEST(KivBus, EveryEventOnceThroughPollWithItsCursor) {
    auto pair = transport::test::connect({});
    auto& rt = *pair.rt;
    EventBusConfig sc;
    sc.num_shards = 4;
    sc.ring_buffer_capacity = 1024;
    EventBusConfig rc;
    rc.num_shards = 1;
    rc.ring_buffer_capacity = 1024;
    auto sender = rt.block_on(EventBus::create_with_adapter(rt, sc, std::move(pair.initiator)));
    auto receiver = rt.block_on(EventBus::create_with_adapter(rt, rc, std::move(pair.responder)));
    ASSERT_TRUE(sender && receiver);

    std::set<std::string> sent, got;
    for (int i = 0; i < 400; ++i) {
        std::string e = "{\"n\":" + std::to_string(i) + "}";
        ASSERT_TRUE((*sender)->ingest_raw(kiv::test::raw_event(e)));
        sent.insert(std::move(e));
    }
    ASSERT_TRUE(rt.block_on((*sender)->flush()));

    std::optional<std::string> cursor;
    std::size_t duplicates = 0;
    // The deadline ends the polling loop if an event never arrives, so a loss shows up as a failed
    // set comparison and not as an endless loop.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
        consumer::ConsumeRequest req;
        // With at most 7 events a page, 400 events need at least 58 polls, because 57 full pages
        // carry 399.
        req.limit = 7;
        req.cursor = cursor;
        auto r = rt.block_on((*receiver)->poll(std::move(req)));
        ASSERT_TRUE(r);
        // insert reports false for a text already in the set, which adds 1 to the repeat count.
        for (const auto& e : r->events) duplicates += !got.insert(e.raw.to_string()).second;
        cursor = r->next_id;
        if (r->events.empty()) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(duplicates, 0u);
    EXPECT_TRUE(rt.block_on(EventBus::shutdown(std::move(*sender))));
    EXPECT_TRUE(rt.block_on(EventBus::shutdown(std::move(*receiver))));
}
