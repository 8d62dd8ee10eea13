/*
 * Runs poll_merge against an in-memory adapter and checks how pages from several shards become one
 * response and one cursor. A test fills the adapter, builds a request, blocks until the poll
 * finishes, and often feeds next_id into a second poll to see that it resumes in the right place.
 * The cursor holds one position per shard, so most checks compare both the returned events and the
 * decoded positions. Hooks and failing shards supply the answers that stored events cannot
 * produce. Several tests swap in a new adapter halfway through to drop earlier events, hooks and
 * counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "consumer/cursor.hpp"
#include "consumer/poll.hpp"
#include "consumer/memory_adapter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "util/base64.hpp"

using namespace kiv;
using namespace kiv::consumer;
using namespace std::chrono_literals;

namespace {

// Owns the runtime and the adapter for one test. The adapter is replaceable because poll reads
// adapter_ afresh on each call.
class PollTest : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = rt::Runtime::create("poll-test", 2).value(); }
    void TearDown() override { runtime_->stop(); }

    PollResult poll(ConsumeRequest req, std::uint16_t shards = 2) {
        return runtime_->block_on(poll_merge(adapter_, shards, std::move(req)));
    }
    // For polls that must succeed. On an error it records a failure and returns an empty response,
    // so the test carries on and its later checks may fail as well.
    ConsumeResponse poll_ok(ConsumeRequest req, std::uint16_t shards = 2) {
        auto r = poll(std::move(req), shards);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        return r ? std::move(*r) : ConsumeResponse{};
    }

    // Builds a request. An empty filter text means no filter at all, and any other text must
    // parse.
    static ConsumeRequest req(std::size_t limit, std::optional<std::string> cursor = std::nullopt,
                              std::string_view filter = {}, ConsumeOrdering ordering = ConsumeOrdering::None) {
        ConsumeRequest r;
        r.limit = limit;
        r.cursor = std::move(cursor);
        if (!filter.empty()) r.filter = parse_filter(filter).value();
        r.ordering = ordering;
        return r;
    }

    // "shard=id;" per entry, by shard.
    static std::string positions(const std::optional<std::string>& cursor) {
        // The three outcomes stay distinct: no cursor gives "none", an undecodable one gives "ERR"
        // with the reason, and a cursor without entries gives an empty string.
        if (!cursor) return "none";
        auto c = CompositeCursor::decode(*cursor);
        if (!c) return "ERR " + c.error();
        // Sorting by shard number keeps the text independent of the order in which the cursor
        // holds its entries.
        std::map<int, std::string> sorted;
        for (const auto& [shard, id] : c->positions()) sorted[shard] = *id;
        std::string out;
        for (const auto& [shard, id] : sorted) out += fmt::format("{}={};", shard, id);
        return out;
    }
    static std::string cursor_of(std::map<std::uint16_t, std::string> pos) {
        CompositeCursor c;
        for (auto& [shard, id] : pos) c.set(shard, id);
        return c.encode();
    }
    // Lists events in response order as "shard:id", each followed by a space, so expected texts
    // end in a space too.
    static std::string ids(const ConsumeResponse& r) {
        std::string out;
        for (const auto& e : r.events) out += fmt::format("{}:{} ", e.shard_id, e.id);
        return out;
    }

    std::shared_ptr<rt::Runtime> runtime_;
    std::shared_ptr<testkit::MemoryAdapter> adapter_ = std::make_shared<testkit::MemoryAdapter>();
};

}  // namespace

// With limit 0 even "e30" passes, a cursor the next test shows to be invalid, so the cursor cannot
// have been decoded. No next_id comes back either, not even when the request carried a good
// cursor.
TEST_F(PollTest, LimitZeroAnswersAtOnceWithoutReadingTheCursor) {
    adapter_->add(0, "{}");
    for (std::optional<std::string> cursor : {std::optional<std::string>{}, std::optional<std::string>{"e30"},
                                              std::optional<std::string>{cursor_of({{0, "1-0"}})}}) {
        auto r = poll_ok(req(0, cursor));
        EXPECT_TRUE(r.events.empty());
        EXPECT_FALSE(r.next_id.has_value());
        EXPECT_FALSE(r.has_more);
        EXPECT_FALSE(r.per_shard_limit_capped);
    }
    EXPECT_EQ(adapter_->poll_calls(), 0u);
}

// A cursor is rejected as a whole, before any shard is asked. Shard keys must be written in their
// one canonical form: "01" would parse to shard 1 but is refused.
TEST_F(PollTest, BadCursorFailsTheWholePollBeforeAnyAdapterCall) {
    struct Case {
        std::string cursor;
        std::string want;
    };
    const Case cases[] = {
        {"e30", "invalid cursor: Invalid padding"},
        {"e30=\n", "invalid cursor: Invalid symbol 10, offset 4."},
        {base64::encode(std::string_view(R"({"01":"1-0"})")),
         "invalid cursor: non-canonical shard key \"01\" (parses to 1, canonical form is 1)"},
        {base64::encode(std::string_view(R"({"x":"1-0"})")), "invalid cursor: shard key \"x\" is not a valid u16"},
    };
    for (const auto& c : cases) {
        auto r = poll(req(10, c.cursor));
        ASSERT_FALSE(r.has_value()) << c.cursor;
        EXPECT_EQ(r.error().kind(), ConsumerError::Kind::InvalidCursor);
        EXPECT_EQ(r.error().display(), c.want);
    }
    // An empty text is a cursor, not the absence of one.
    auto r = poll(req(10, std::string()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("invalid cursor: ")) << r.error().display();
    // Covers all the polls above, since the adapter was never replaced.
    EXPECT_EQ(adapter_->poll_calls(), 0u);
}

// Pins the exact error texts, prefix included, so a change of wording shows up here.
TEST_F(PollTest, ErrorTexts) {
    EXPECT_EQ(ConsumerError::adapter(AdapterError::backpressure()).display(), "adapter error: backend backpressure");
    EXPECT_EQ(ConsumerError::adapter(AdapterError::fatal("x")).display(), "adapter error: fatal error: x");
    EXPECT_EQ(ConsumerError::invalid_cursor("d").display(), "invalid cursor: d");
    EXPECT_EQ(parse_filter(R"({"$eq":["a"]})").error().display(),
              "invalid filter: data did not match any variant of untagged enum Filter");
    std::string deep = R"({"path":"a","value":1})";
    // The innermost condition plus 128 wrappers makes 129 nested objects, one more than the reader
    // accepts.
    for (int i = 0; i < 128; ++i) deep = R"({"$not":)" + deep + "}";
    EXPECT_EQ(parse_filter(deep).error().display(), "invalid filter: recursion limit exceeded");
    EXPECT_EQ(parse_filter("{").error().kind(), ConsumerError::Kind::InvalidFilter);
    EXPECT_EQ(parse_ordering("none"), ConsumeOrdering::None);
    EXPECT_EQ(parse_ordering("insertion_ts"), ConsumeOrdering::InsertionTs);
    EXPECT_FALSE(parse_ordering("ts").has_value());
}

// The limit is divided by the number of shards, rounded up, then doubled, or tripled with a filter
// since some events will be rejected. Limit 100 over 4 shards gives 25 each, so 50 or 75 are asked
// for. The request stops at 10000 and the response says when that cut it down: 5000 on one shard
// lands exactly on 10000 and is not capped, while 5001 is. The SIZE_MAX rows show that the
// multiplication must not wrap around.
TEST_F(PollTest, PerShardLimit) {
    struct Case {
        std::uint16_t shards;
        std::size_t limit;
        bool filter;
        std::size_t asked;
        bool capped;
    };
    const Case cases[] = {
        {4, 100, false, 50, false}, {4, 100, true, 75, false},     {1, 5000, false, 10000, false},
        {1, 5001, false, 10000, true}, {3, 1, false, 2, false},    {3, 1, true, 3, false},
        {2, SIZE_MAX, false, 10000, true}, {1, SIZE_MAX, true, 10000, true},
    };
    for (const auto& c : cases) {
        auto r = poll_ok(req(c.limit, std::nullopt, c.filter ? R"({"path":"a","value":1})" : ""), c.shards);
        EXPECT_EQ(r.per_shard_limit_capped, c.capped) << c.shards << "/" << c.limit;
        auto limits = adapter_->limits();
        // One entry per shard proves that every shard was asked, even when the limit is smaller
        // than the shard count.
        ASSERT_EQ(limits.size(), c.shards);
        for (const auto& [shard, asked] : limits) EXPECT_EQ(asked, c.asked) << c.shards << "/" << c.limit;
        // A fresh adapter is needed because recorded limits persist: the four entries from the
        // first rows would break the count for a row with one shard.
        adapter_ = std::make_shared<testkit::MemoryAdapter>();
    }
}

// Without an ordering, events are taken shard by shard. Limit 3 over 2 shards asks each for 4, so
// four events arrive and the last one, from shard 1, is cut.
TEST_F(PollTest, LimitCutsInShardOrderAndCutEventsComeBack) {
    for (int i = 0; i < 3; ++i) adapter_->add(0, fmt::format(R"({{"i":{}}})", i));
    adapter_->add(1, R"({"i":9})");

    auto r = poll_ok(req(3));
    EXPECT_EQ(ids(r), "0:1-0 0:2-0 0:3-0 ");
    EXPECT_EQ(positions(r.next_id), "0=3-0;");  // shard 1 keeps its (absent) position
    EXPECT_TRUE(r.has_more);

    // Shard 1 has no entry in the cursor, so it is read from its start and its cut event appears
    // now.
    r = poll_ok(req(3, r.next_id));
    EXPECT_EQ(ids(r), "1:1-0 ");
    EXPECT_EQ(positions(r.next_id), "0=3-0;1=1-0;");
    EXPECT_FALSE(r.has_more);

    // Nothing new: the same cursor text comes back and there is nothing more.
    const std::string last = *r.next_id;
    // The returned cursor stays usable after everything was read, so a caller can keep polling
    // with it for later events.
    r = poll_ok(req(3, last));
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.next_id, last);
    EXPECT_FALSE(r.has_more);
}

// Events from both shards are merged by timestamp and, on a tie, by shard. The cut comes after the
// merge, so each shard's position advances only to its own last returned event.
TEST_F(PollTest, InsertionTsOrdering) {
    adapter_->add(0, "{}", 10);
    adapter_->add(0, "{}", 20);
    adapter_->add(0, "{}", 40);
    adapter_->add(1, "{}", 20);
    adapter_->add(1, "{}", 30);
    auto r = poll_ok(req(3, std::nullopt, {}, ConsumeOrdering::InsertionTs));
    EXPECT_EQ(ids(r), "0:1-0 0:2-0 1:1-0 ");  // ts 10, 20 (shard 0 first), 20
    EXPECT_EQ(positions(r.next_id), "0=2-0;1=1-0;");
    EXPECT_TRUE(r.has_more);
    r = poll_ok(req(3, r.next_id, {}, ConsumeOrdering::InsertionTs));
    EXPECT_EQ(ids(r), "1:2-0 0:3-0 ");

    // Equal timestamps within one shard order by position id, numerically.
    adapter_ = std::make_shared<testkit::MemoryAdapter>();
    // The hook supplies ids the adapter itself would not store in this order. All three share
    // timestamp 5, and comparing ids as text would put "10-0" first.
    adapter_->set_hook([](std::uint16_t shard, const auto&, std::size_t) -> std::optional<AdapterResult<ShardPollResult>> {
        ShardPollResult r;
        if (shard == 0)
            for (const char* id : {"10-0", "9-0", "9-1"}) r.events.push_back(StoredEvent{id, Bytes::copy_from(std::string_view("{}")), 5, 0});
        return r;
    });
    r = poll_ok(req(10, std::nullopt, {}, ConsumeOrdering::InsertionTs));
    EXPECT_EQ(ids(r), "0:9-0 0:9-1 0:10-0 ");
}

// A page can be empty while has_more is true, so a caller must go by has_more and not by the event
// count. If the position stayed put after a page of rejects, the same three events would be read
// forever.
TEST_F(PollTest, FilteredPollStepsOverRejectedEvents) {
    for (int i = 0; i < 5; ++i) adapter_->add(0, fmt::format(R"({{"keep":{}}})", i == 4 ? "true" : "false"));
    // Limit 1 on one shard: asked for 3, all rejected; the position moves on anyway.
    auto r = poll_ok(req(1, std::nullopt, R"({"path":"keep","value":true})"), 1);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(positions(r.next_id), "0=3-0;");
    EXPECT_TRUE(r.has_more);
    // Resuming after 3-0 reads the last two events: 4-0 is rejected and 5-0 is the match.
    r = poll_ok(req(1, r.next_id, R"({"path":"keep","value":true})"), 1);
    EXPECT_EQ(ids(r), "0:5-0 ");
    EXPECT_EQ(positions(r.next_id), "0=5-0;");
    EXPECT_FALSE(r.has_more);
}

// Read events fall into three groups: returned, rejected and cut. A position may pass the first
// two but never a cut match, or that match would be lost.
TEST_F(PollTest, FilteredPollRereadsAShardWhoseMatchesWereCut) {
    // Shard 0: reject, match, match; shard 1: reject, reject. Limit 1, filter: each asked for 3.
    adapter_->add(0, R"({"k":0})");
    adapter_->add(0, R"({"k":1})");
    adapter_->add(0, R"({"k":1})");
    adapter_->add(1, R"({"k":0})");
    adapter_->add(1, R"({"k":0})");
    // Shard 0 was read up to 3-0, but that match did not fit, so its position stops at 2-0. Shard
    // 1 had no match to lose and moves to the end of what was read.
    auto r = poll_ok(req(1, std::nullopt, R"({"path":"k","value":1})"));
    EXPECT_EQ(ids(r), "0:2-0 ");
    // Shard 0 restarts after its last returned event; shard 1 stepped over its rejects.
    EXPECT_EQ(positions(r.next_id), "0=2-0;1=2-0;");
    EXPECT_TRUE(r.has_more);
    r = poll_ok(req(1, r.next_id, R"({"path":"k","value":1})"));
    EXPECT_EQ(ids(r), "0:3-0 ");

    // A shard whose matches were all cut and which had no position loses its entry.
    adapter_ = std::make_shared<testkit::MemoryAdapter>();
    adapter_->add(0, R"({"k":1})");
    adapter_->add(1, R"({"k":1})");
    // Position 0-5 lies before 1-0, so shard 1's event is read and matches, but shard 0 fills the
    // limit first. Shard 1 then keeps 0-5 and offers the same event next time.
    r = poll_ok(req(1, cursor_of({{1, "0-5"}}), R"({"path":"k","value":1})"));
    EXPECT_EQ(ids(r), "0:1-0 ");
    EXPECT_EQ(positions(r.next_id), "0=1-0;1=0-5;");
}

// Without a filter the bytes are passed on unparsed, so invalid JSON is returned like any other
// event. The filter here accepts every readable event, which leaves unreadable JSON as the only
// reason to drop 0:1-0.
TEST_F(PollTest, UnreadableEventsAreDroppedOnlyByFilteredPolls) {
    adapter_->add(0, "not json");
    adapter_->add(0, R"({"a":1})");
    EXPECT_EQ(ids(poll_ok(req(10), 1)), "0:1-0 0:2-0 ");
    EXPECT_EQ(ids(poll_ok(req(10, std::nullopt, R"({"$not":{"$and":[]}})"), 1)), "0:2-0 ");
}

// One failing shard does not fail the poll: the others still deliver, and the failed one is
// listed. Its cursor entry must survive, or the next poll would start that shard over and repeat
// events.
TEST_F(PollTest, FailedShardIsNamedAndKeepsItsPosition) {
    adapter_->add(0, "{}");
    adapter_->add(1, "{}");
    adapter_->add(1, "{}");
    adapter_->fail_shard(1);
    const std::string start = cursor_of({{1, "1-0"}});
    // Runs once without a filter and once with one that accepts everything, so both ways of
    // computing positions are checked.
    for (std::string_view filter : {std::string_view{}, std::string_view{R"({"$not":{"$and":[]}})"}}) {
        auto r = poll_ok(req(10, start, filter));
        EXPECT_EQ(ids(r), "0:1-0 ");
        EXPECT_EQ(r.failed_shards, std::vector<std::uint16_t>{1});
        EXPECT_EQ(positions(r.next_id), "0=1-0;1=1-0;");
    }
    // Every shard failing: nothing, the same cursor, no more.
    adapter_->fail_shard(0);
    auto r = poll_ok(req(10, start));
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.failed_shards, (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(r.next_id, start);
    EXPECT_FALSE(r.has_more);

    // An adapter call that throws counts as a failure too.
    adapter_->set_hook([](std::uint16_t shard, const auto&, std::size_t) -> std::optional<AdapterResult<ShardPollResult>> {
        if (shard == 0) throw std::runtime_error("boom");
        return std::nullopt;
    });
    // Both failure marks are cleared so that the exception is the only possible cause of a failed
    // shard.
    adapter_->fail_shard(0, false);
    adapter_->fail_shard(1, false);
    r = poll_ok(req(10));
    EXPECT_EQ(r.failed_shards, std::vector<std::uint16_t>{0});
    EXPECT_EQ(ids(r), "1:1-0 1:2-0 ");
}

// Covers polls that bring no events: whether a cursor comes back, and when has_more must be false.
TEST_F(PollTest, EmptyAndStalledPolls) {
    auto r = poll_ok(req(10));
    EXPECT_FALSE(r.next_id.has_value());
    EXPECT_FALSE(r.has_more);
    EXPECT_TRUE(r.stalled_shards.empty());

    // Shard 9 is outside the two shards polled, and its position is not even a numeric id, so it
    // must be carried along without being interpreted.
    const std::string start = cursor_of({{0, "4-0"}, {9, "keep-me"}});
    adapter_->set_hook([](std::uint16_t shard, const auto&, std::size_t) -> std::optional<AdapterResult<ShardPollResult>> {
        ShardPollResult r;
        r.has_more = shard == 1;  // claims more but returns nothing and no position
        return r;
    });
    // Shard 1 claims more but gives no position to continue from. Passing that claim on would make
    // a caller loop on the same cursor, so has_more stays false and the shard is listed as
    // stalled.
    r = poll_ok(req(10, start));
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.next_id, start);  // byte for byte
    EXPECT_FALSE(r.has_more);
    EXPECT_EQ(r.stalled_shards, std::vector<std::uint16_t>{1});

    // Entries of shards outside the list are carried into a new cursor unchanged.
    adapter_->set_hook(nullptr);
    adapter_->add(1, "{}");
    r = poll_ok(req(10, start));
    EXPECT_EQ(positions(r.next_id), "0=4-0;1=1-0;9=keep-me;");
    EXPECT_TRUE(r.stalled_shards.empty());
}

// The listed order decides the order of the events, so shard 3 comes before shard 0, and shard 2
// is left out although it holds an event.
TEST_F(PollTest, ExplicitShardListIsAskedInItsOrder) {
    adapter_->add(0, "{}");
    adapter_->add(2, "{}");
    adapter_->add(3, "{}");
    ConsumeRequest r = req(10);
    r.shards = std::vector<std::uint16_t>{3, 0};
    EXPECT_EQ(ids(poll_ok(std::move(r), 4)), "3:1-0 0:1-0 ");
    // An empty list means no shards, not all of them: falling back to all four would have found
    // events and returned a cursor.
    ConsumeRequest none = req(10);
    none.shards = std::vector<std::uint16_t>{};
    auto resp = poll_ok(std::move(none), 4);
    EXPECT_FALSE(resp.next_id.has_value());
}

TEST_F(PollTest, ShardsAreAskedConcurrently) {
    // Each call waits until all four are in flight: a poll that asked one after another
    // would never get there, and the time-out would report it.
    constexpr std::uint16_t kShards = 4;
    // Shared by the four calls. The count only goes up, so a gate serves a single round of polls.
    struct Gate {
        std::atomic<int> arrived{0};
        rt::LatchedNotify all_in;
    };
    auto gate = std::make_shared<Gate>();
    class GatedAdapter : public testkit::MemoryAdapter {
    public:
        explicit GatedAdapter(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
        rt::Task<AdapterResult<ShardPollResult>> poll_shard(std::uint16_t shard, std::optional<std::string> after,
                                                            std::size_t limit) override {
            // fetch_add returns the old count, so the fourth arrival sees 3 and opens the gate. It
            // fires before its own wait, so the signal must stay set for waits that begin
            // afterwards.
            if (gate_->arrived.fetch_add(1) + 1 == kShards) gate_->all_in.fire();
            // Waits before entering the base class, whose mutex is therefore not held while a call
            // is parked here.
            co_await gate_->all_in.wait();
            co_return co_await testkit::MemoryAdapter::poll_shard(shard, std::move(after), limit);
        }

    private:
        std::shared_ptr<Gate> gate_;
    };
    auto gated = std::make_shared<GatedAdapter>(gate);
    for (std::uint16_t s = 0; s < kShards; ++s) gated->add(s, "{}");
    // The result has two layers, checked in turn below: the outer one tells whether the time-out
    // struck, the inner one whether the poll succeeded.
    auto result = runtime_->block_on(rt::timeout(30s, poll_merge(gated, kShards, req(100))));
    ASSERT_TRUE(result.has_value()) << "shards were not asked concurrently";
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(ids(**result), "0:1-0 1:1-0 2:1-0 3:1-0 ");
}

// Follows next_id until has_more is false, for every mix of limit, filter and ordering, and
// compares what arrived with what was stored. Shard 1 is empty on purpose, and the uneven counts
// make the shards run dry at different times.
TEST_F(PollTest, CursorRoundTripLosesAndRepeatsNothing) {
    constexpr std::uint16_t kShards = 3;
    const int counts[kShards] = {17, 0, 40};
    // Expected results: 17 + 40 = 57 events in all, of which 9 + 20 = 29 have an even index.
    std::set<std::string> all, even;
    for (std::uint16_t s = 0; s < kShards; ++s) {
        for (int i = 0; i < counts[s]; ++i) {
            // Timestamps rise with the ids inside a shard, so a cut after sorting by time always
            // leaves a leading run of each shard, which a single position can describe.
            const bool is_even = i % 2 == 0;
            // Interleaved timestamps across shards, increasing within each shard.
            std::string id = adapter_->add(s, fmt::format(R"({{"s":{},"i":{},"even":{}}})", s, i, is_even),
                                           static_cast<std::uint64_t>(i * 3 + s));
            all.insert(fmt::format("{}:{}", s, id));
            if (is_even) even.insert(fmt::format("{}:{}", s, id));
        }
    }
    // Limit 1 forces a cut on almost every poll, while 100 exceeds the whole data set.
    for (std::size_t limit : {1, 3, 7, 100}) {
        for (bool filtered : {false, true}) {
            for (auto ordering : {ConsumeOrdering::None, ConsumeOrdering::InsertionTs}) {
                std::set<std::string> got;
                std::optional<std::string> cursor;
                bool more = true;
                int rounds = 0;
                // The bound turns a has_more that never clears into a failed check below instead
                // of an endless loop.
                for (; more && rounds < 500; ++rounds) {
                    auto r = poll_ok(req(limit, cursor, filtered ? R"({"path":"even","value":true})" : "", ordering),
                                     kShards);
                    EXPECT_LE(r.events.size(), limit);
                    for (const auto& e : r.events)
                        EXPECT_TRUE(got.insert(fmt::format("{}:{}", e.shard_id, e.id)).second)
                            << "repeated " << e.shard_id << ":" << e.id << " limit " << limit;
                    cursor = r.next_id;
                    more = r.has_more;
                }
                EXPECT_LT(rounds, 500);
                // Catches lost events and wrongly filtered ones; repeats were already caught when
                // inserting into the set.
                EXPECT_EQ(got, filtered ? even : all) << "limit " << limit << " filtered " << filtered;
            }
        }
    }
}
