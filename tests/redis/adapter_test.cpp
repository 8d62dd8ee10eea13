#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter/redis/dedup.hpp"
#include "adapter/redis/redis_adapter.hpp"
#include "redis/support.hpp"
#include "runtime/time.hpp"
#include "support/failing_alloc.hpp"
#include "support/process_stop.hpp"
#include "support/run_queue.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using redis::Reply;
using redis::ReplyType;

namespace {

RedisAdapterConfig config_for(const std::string& url, std::string prefix = "kiv") {
    RedisAdapterConfig c;
    c.url = url;
    c.prefix = std::move(prefix);
    c.pipeline_size = 100;
    c.connect_timeout = test::kLoadProofTimeout;
    c.command_timeout = test::kLoadProofTimeout;
    return c;
}

Batch make_batch(std::uint16_t shard, std::uint64_t nonce, std::uint64_t first_seq, std::vector<std::string> raws) {
    Batch b;
    b.shard_id = shard;
    b.producer_nonce = nonce;
    b.first_sequence = first_seq;
    std::uint64_t ts = 40;
    for (auto& r : raws) b.events.push_back(InternalEvent{Bytes::copy_from(std::string_view(r)), ++ts, shard});
    return b;
}

class RedisAdapterTest : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) return;
        cli = server->client();
        ASSERT_TRUE(cli);
    }
    void TearDown() override {
        adapter.reset();
        ServerTest::TearDown();
    }

    RedisAdapter& ready(RedisAdapterConfig cfg) {
        auto a = RedisAdapter::create(cfg);
        EXPECT_TRUE(a.has_value());
        adapter = std::move(*a);
        auto r = runtime->block_on(adapter->init());
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return *adapter;
    }
    RedisAdapter& ready() { return ready(config_for(server->url())); }

    AdapterResult<> write(Batch b) { return runtime->block_on(adapter->on_batch(std::move(b))); }
    AdapterResult<ShardPollResult> poll(std::uint16_t shard, std::optional<std::string> after, std::size_t limit) {
        return runtime->block_on(adapter->poll_shard(shard, std::move(after), limit));
    }
    std::vector<std::string> ids(const std::string& key) {
        std::vector<std::string> out;
        auto r = cli->command({"XRANGE", key, "-", "+"});
        for (auto& e : r->elements) out.emplace_back(e.elements[0].str);
        return out;
    }

    std::unique_ptr<test::BlockingRedis> cli;
    std::unique_ptr<RedisAdapter> adapter;
};

TEST(RedisAdapterCreate, RefusedUrlsAreConnectionErrors) {
    struct Case {
        const char* url;
        const char* display;
    };
    const Case cases[] = {
        {"rediss://127.0.0.1:6379", "connection error: can't connect with TLS, the feature is not enabled"},
        {"valkeys://127.0.0.1", "connection error: can't connect with TLS, the feature is not enabled"},
        {"http://127.0.0.1", "connection error: URL provided is not a redis URL"},
        {"", "connection error: Redis URL did not parse"},
        {"::garbled::", "connection error: Redis URL did not parse"},
        {"redis://user:topsecret@127.0.0.1:70000", "connection error: Redis URL did not parse"},
    };
    for (const auto& c : cases) {
        auto a = RedisAdapter::create(config_for(c.url));
        ASSERT_FALSE(a.has_value()) << c.url;
        EXPECT_EQ(a.error().kind(), AdapterError::Kind::Connection);
        EXPECT_EQ(a.error().display(), c.display);
    }
    auto ok = RedisAdapter::create(config_for("redis://user:topsecret@127.0.0.1:1/2"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)->name(), "redis");
    EXPECT_EQ((*ok)->client().debug_string().find("topsecret"), std::string::npos);
}

TEST_F(RedisAdapterTest, LifecycleInitHealthShutdown) {
    auto a = RedisAdapter::create(config_for(server->url()));
    ASSERT_TRUE(a.has_value());
    adapter = std::move(*a);
    const std::string not_init = "fatal error: adapter not initialized";
    EXPECT_FALSE(runtime->block_on(adapter->is_healthy()));
    EXPECT_EQ(write(make_batch(0, 1, 0, {"1"})).error().display(), not_init);
    EXPECT_TRUE(write(Batch{}).has_value());  // an empty batch needs nothing
    EXPECT_EQ(poll(0, std::nullopt, 10).error().display(), not_init);

    ASSERT_TRUE(runtime->block_on(adapter->init()).has_value());
    EXPECT_TRUE(runtime->block_on(adapter->is_healthy()));
    EXPECT_TRUE(runtime->block_on(adapter->flush()).has_value());

    // Already initialised: a second init does not contact the server.
    server->stop();
    EXPECT_TRUE(runtime->block_on(adapter->init()).has_value());
    EXPECT_FALSE(runtime->block_on(adapter->is_healthy()));  // the probe finds nobody
    ASSERT_TRUE(server->restart());
    EXPECT_TRUE(runtime->block_on(adapter->is_healthy()));

    ASSERT_TRUE(runtime->block_on(adapter->shutdown()).has_value());
    EXPECT_FALSE(runtime->block_on(adapter->is_healthy()));
    EXPECT_EQ(write(make_batch(0, 1, 0, {"1"})).error().display(), not_init);
    EXPECT_EQ(poll(0, std::nullopt, 10).error().display(), not_init);

    // Shut down, then initialised again: usable once more.
    ASSERT_TRUE(runtime->block_on(adapter->init()).has_value());
    EXPECT_TRUE(write(make_batch(0, 1, 0, {"1"})).has_value());
}

TEST_F(RedisAdapterTest, StoredLayoutAndRedeliveryWithTheDedupFilter) {
    ready();
    auto batch = make_batch(0, 0xabc, 10, {R"({"a":1})", "[2]", R"("three")"});
    ASSERT_TRUE(write(batch).has_value());
    ASSERT_TRUE(write(batch).has_value());  // a retried dispatch: same ids again

    auto r = cli->command({"XRANGE", "kiv:shard:0", "-", "+"});
    ASSERT_TRUE(r && r->is_array());
    ASSERT_EQ(r->elements.size(), 6u);
    const std::vector<std::string> docs = {R"({"r":{"a":1},"t":41,"s":0})", R"({"r":[2],"t":42,"s":0})",
                                           R"({"r":"three","t":43,"s":0})"};
    auto dedup = RedisStreamDedup::with_capacity(16);
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& fields = r->elements[i].elements[1].elements;
        ASSERT_EQ(fields.size(), 4u);
        EXPECT_EQ(fields[0].str, "d");
        EXPECT_EQ(fields[1].str, docs[i % 3]);
        EXPECT_EQ(fields[2].str, "dedup_id");
        EXPECT_EQ(fields[3].str, "abc:0:10:" + std::to_string(i % 3));
        EXPECT_EQ(dedup.is_duplicate(fields[3].str), i >= 3);
    }

    // Keys: no padding, any prefix (an empty one starts with the colon).
    ASSERT_TRUE(write(make_batch(65535, 1, 0, {"1"})).has_value());
    EXPECT_EQ(ids("kiv:shard:65535").size(), 1u);
    ready(config_for(server->url(), ""));
    ASSERT_TRUE(write(make_batch(1, 1, 0, {"1"})).has_value());
    EXPECT_EQ(ids(":shard:1").size(), 1u);
    // An event that is not JSON is stored all the same (reads skip it).
    ASSERT_TRUE(write(make_batch(2, 1, 0, {"not json"})).has_value());
    EXPECT_EQ(ids(":shard:2").size(), 1u);
    auto p = poll(2, std::nullopt, 10);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->events.empty());
    EXPECT_EQ(p->next_id, ids(":shard:2")[0]);
}

TEST_F(RedisAdapterTest, MaxlenTrimsApproximately) {
    auto cfg = config_for(server->url());
    cfg.max_stream_len = 5;
    ready(cfg);
    for (int b = 0; b < 10; ++b) ASSERT_TRUE(write(make_batch(0, 1, b * 100, std::vector<std::string>(100, "1"))).has_value());
    auto len = cli->command({"XLEN", "kiv:shard:0"});
    EXPECT_LT(len->integer, 300);  // trimmed by whole nodes ("~"), far below the 1000 written

    ready(config_for(server->url(), "untrimmed"));
    for (int b = 0; b < 10; ++b) ASSERT_TRUE(write(make_batch(0, 1, b * 100, std::vector<std::string>(100, "1"))).has_value());
    EXPECT_EQ(cli->command({"XLEN", "untrimmed:shard:0"})->integer, 1000);
}

TEST_F(RedisAdapterTest, RangeReadsWithExclusiveStartAndHasMore) {
    ready();
    ASSERT_TRUE(write(make_batch(3, 1, 0, {"1", "2", "3", "4", "5"})).has_value());
    auto all = ids("kiv:shard:3");
    ASSERT_EQ(all.size(), 5u);

    auto first = poll(3, std::nullopt, 3);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->events.size(), 3u);
    EXPECT_EQ(first->events[0].raw.view(), "1");
    EXPECT_EQ(first->events[0].id, all[0]);
    EXPECT_EQ(first->events[0].insertion_ts, 41u);
    EXPECT_EQ(first->events[0].shard_id, 3u);
    EXPECT_EQ(first->next_id, all[2]);
    EXPECT_TRUE(first->has_more);

    auto rest = poll(3, first->next_id, 3);
    ASSERT_TRUE(rest.has_value());
    ASSERT_EQ(rest->events.size(), 2u);
    EXPECT_EQ(rest->events[1].raw.view(), "5");
    EXPECT_EQ(rest->next_id, all[4]);
    EXPECT_FALSE(rest->has_more);

    // Limit 0: nothing returned, but whether more exists is still known.
    auto zero = poll(3, all[3], 0);
    EXPECT_TRUE(zero->events.empty());
    EXPECT_FALSE(zero->next_id.has_value());
    EXPECT_TRUE(zero->has_more);
    EXPECT_FALSE(poll(3, all[4], 0)->has_more);

    // A shard that never received events.
    auto none = poll(9, std::nullopt, 10);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->events.empty());
    EXPECT_FALSE(none->next_id.has_value());
    EXPECT_FALSE(none->has_more);

    // An empty start position is refused by the server: a transient failure.
    auto bad = poll(3, std::string(), 10);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), AdapterError::Kind::Transient);
}

TEST_F(RedisAdapterTest, StoredDocumentsAreReadStrictly) {
    ready();
    struct Case {
        std::vector<std::string> fields;
        const char* raw;  // nullptr: the entry is skipped
        std::uint64_t ts;
        std::uint16_t shard;
    };
    const std::string bad_utf8 = "{\"r\":\"\xff\"}";
    const Case cases[] = {
        {{"d", R"({"r":[1,2]})"}, "[1,2]", 0, 0},
        {{"d", "[7,5,9]"}, "7", 5, 9},
        {{"d", R"([{"x":[1, 2]}])"}, R"({"x":[1, 2]})", 0, 0},
        {{"d", R"({"r":  {"a" : 1}  ,"t":42,"s":7})"}, R"({"a" : 1})", 42, 7},
        {{"d", " {\"t\":5,\"r\":\"x\",\"s\":2,\"other\":[1]}\n"}, R"("x")", 5, 2},
        {{"d", R"({"r":1,"x":2,"t":5,"s":3})"}, "1", 5, 3},
        {{"d", R"({"r":null,"t":18446744073709551615})"}, "null", 18446744073709551615ull, 0},
        {{"dedup_id", "a:0:0:0", "d", R"({"r":true})"}, "true", 0, 0},
        {{"d", R"({"r":1,"r":2})"}, nullptr, 0, 0},
        {{"d", R"({"r":1,"t":7,"s":1,"t":5,"s":3})"}, nullptr, 0, 0},
        {{"d", R"({"r":1,"s":70000})"}, nullptr, 0, 0},
        {{"d", R"({"r":1,"t":-1})"}, nullptr, 0, 0},
        {{"d", R"({"r":1,"t":1.5})"}, nullptr, 0, 0},
        {{"d", R"({"r":1,"t":18446744073709551616})"}, nullptr, 0, 0},
        {{"d", R"({"r":tru,"t":1,"s":1})"}, nullptr, 0, 0},
        {{"d", R"({"r":1,"t":5,"s":3} x)"}, nullptr, 0, 0},
        {{"d", R"({"x":1})"}, nullptr, 0, 0},
        {{"d", "[]"}, nullptr, 0, 0},
        {{"d", "[1,2,3,4]"}, nullptr, 0, 0},
        {{"d", "7"}, nullptr, 0, 0},
        {{"d", bad_utf8}, nullptr, 0, 0},
        {{"dedup_id", "a:0:0:0"}, nullptr, 0, 0},
        {{"D", R"({"r":1})"}, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> args = {"XADD", "kiv:shard:0", "*"};
        for (const auto& f : c.fields) args.push_back(f);
        auto r = cli->command(args);
        ASSERT_TRUE(r && r->is_text()) << c.fields.back();
    }
    auto all = ids("kiv:shard:0");
    auto p = poll(0, std::nullopt, 100);
    ASSERT_TRUE(p.has_value());
    std::size_t next = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].raw == nullptr) continue;
        SCOPED_TRACE(cases[i].fields.back());
        ASSERT_LT(next, p->events.size());
        const auto& ev = p->events[next++];
        EXPECT_EQ(ev.id, all[i]);
        EXPECT_EQ(ev.raw.view(), cases[i].raw);
        EXPECT_EQ(ev.insertion_ts, cases[i].ts);
        EXPECT_EQ(ev.shard_id, cases[i].shard);
    }
    EXPECT_EQ(next, p->events.size());
    // The last entry was skipped, yet the position moves past it.
    EXPECT_EQ(p->next_id, all.back());
}

TEST_F(RedisAdapterTest, ServerErrorsAreClassified) {
    ready();
    // A key that holds no stream: WRONGTYPE names no retryable condition.
    cli->command({"SET", "kiv:shard:4", "plain"});
    auto w = write(make_batch(4, 1, 0, {"1"}));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), AdapterError::Kind::Fatal);
    EXPECT_NE(w.error().message().find("WRONGTYPE"), std::string::npos);
    auto p = poll(4, std::nullopt, 10);
    ASSERT_FALSE(p.has_value());  // every read failure is transient
    EXPECT_EQ(p.error().kind(), AdapterError::Kind::Transient);

    struct Case {
        redis::Error error;
        AdapterError::Kind kind;
    };
    const Case cases[] = {
        {redis::Error::server("LOADING Redis is loading the dataset in memory"), AdapterError::Kind::Transient},
        {redis::Error::server("READONLY You can't write against a read only replica."), AdapterError::Kind::Transient},
        {redis::Error::server("BUSY Redis is busy running a script."), AdapterError::Kind::Transient},
        {redis::Error::server("ERR background TASK failed"), AdapterError::Kind::Transient},  // "ASK" inside a word
        {redis::Error::server("NOREPLICAS Not enough good replicas to write."), AdapterError::Kind::Transient},
        {redis::Error::server("EXECABORT Transaction discarded because of previous errors."), AdapterError::Kind::Fatal},
        {redis::Error::server("WRONGTYPE Operation against a key holding the wrong kind of value"), AdapterError::Kind::Fatal},
        {redis::Error::io("Connection reset by peer"), AdapterError::Kind::Transient},
        {redis::Error::protocol("Protocol error, got \"?\" as reply type byte"), AdapterError::Kind::Fatal},
        {redis::Error::unexpected("EXEC answered integer"), AdapterError::Kind::Fatal},
        {redis::Error::auth("WRONGPASS invalid username-password pair"), AdapterError::Kind::Fatal},
    };
    for (const auto& c : cases) {
        auto e = classify_write_error(c.error);
        EXPECT_EQ(e.kind(), c.kind) << c.error.display();
        EXPECT_EQ(e.message(), c.error.display());
    }
}

// Replies a real server never gives: the adapter reports them and carries on.
TEST(RedisAdapterOddReplies, UnexpectedShapesNeverCrash) {
    auto runtime = test::make_redis_runtime();
    std::string exec_reply, xrange_reply;
    std::vector<std::vector<std::string>> xadds;
    std::mutex mu;
    test::FakeRedis fake([&](const std::vector<std::string>& args) -> std::string {
        std::lock_guard lk(mu);
        if (args[0] == "PING") return "+PONG\r\n";
        if (args[0] == "MULTI") return "+OK\r\n";
        if (args[0] == "XADD") {
            xadds.push_back(args);
            return "+QUEUED\r\n";
        }
        if (args[0] == "EXEC") return exec_reply;
        if (args[0] == "XRANGE") return xrange_reply;
        return "-ERR unknown\r\n";
    });
    auto cfg = config_for(fake.url());
    cfg.max_stream_len = 1000;
    auto a = RedisAdapter::create(cfg);
    ASSERT_TRUE(a.has_value());
    auto& adapter = **a;
    // The connection gives each answer 500 ms: a fake server's thread that has not run by then
    // (just started, on a loaded machine) costs only another try.
    AdapterResult<> up = std::unexpected(AdapterError::transient("not tried"));
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        up = runtime->block_on(adapter.init());
        if (up || up.error().display() != "connection error: I/O error: response timed out") break;
    }
    ASSERT_TRUE(up.has_value()) << up.error().display();

    auto write = [&](std::string exec) {
        {
            std::lock_guard lk(mu);
            exec_reply = std::move(exec);
        }
        return runtime->block_on(adapter.on_batch(make_batch(1, 0x1f, 1000, {"{}", "[]", "1"})));
    };
    ASSERT_TRUE(write("*3\r\n$3\r\n1-1\r\n$3\r\n1-2\r\n$3\r\n1-3\r\n").has_value());
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(xadds.size(), 3u);
        const std::vector<std::string> want = {"XADD", "kiv:shard:1", "MAXLEN", "~", "1000", "*", "d",
                                               R"({"r":1,"t":43,"s":1})", "dedup_id", "1f:1:1000:2"};
        EXPECT_EQ(xadds[2], want);
    }
    struct WriteCase {
        std::string exec;
        AdapterError::Kind kind;
    };
    const WriteCase writes[] = {
        {":3\r\n", AdapterError::Kind::Fatal},                                               // wrong type
        {"*2\r\n$3\r\n1-1\r\n$3\r\n1-2\r\n", AdapterError::Kind::Fatal},                     // too few results
        {"*3\r\n$3\r\n1-1\r\n-LOADING busy\r\n$3\r\n1-3\r\n", AdapterError::Kind::Transient},  // error inside EXEC
        {"*-1\r\n", AdapterError::Kind::Fatal},                                              // aborted
        {"-EXECABORT Transaction discarded\r\n", AdapterError::Kind::Fatal},
    };
    for (const auto& c : writes) {
        auto r = write(c.exec);
        ASSERT_FALSE(r.has_value()) << c.exec;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    }

    auto read = [&](std::string reply) {
        {
            std::lock_guard lk(mu);
            xrange_reply = std::move(reply);
        }
        return runtime->block_on(adapter.poll_shard(1, std::nullopt, 10));
    };
    auto not_array = read(":1\r\n");
    ASSERT_TRUE(not_array.has_value());
    EXPECT_TRUE(not_array->events.empty());
    EXPECT_FALSE(not_array->next_id.has_value());
    // Entries of the wrong shape are skipped; an id without usable fields still moves the position.
    auto odd = read(
        "*5\r\n"
        ":7\r\n"                                                        // not an array
        "*2\r\n:1\r\n*2\r\n$1\r\nd\r\n$7\r\n{\"r\":1}\r\n"              // id is not text
        "*2\r\n$3\r\n2-0\r\n*2\r\n$1\r\nd\r\n+{\"r\":2}\r\n"            // payload is a status, not bulk
        "*2\r\n$3\r\n3-0\r\n*3\r\n$1\r\nd\r\n$7\r\n{\"r\":3}\r\n$1\r\nx\r\n"  // odd field list: pairs only
        "*2\r\n+4-0\r\n$3\r\nnil\r\n");                                 // fields not an array
    ASSERT_TRUE(odd.has_value());
    ASSERT_EQ(odd->events.size(), 1u);
    EXPECT_EQ(odd->events[0].raw.view(), "3");
    EXPECT_EQ(odd->events[0].id, "3-0");
    EXPECT_EQ(odd->next_id, "4-0");
    auto err = read("-ERR boom\r\n");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().display(), "transient error: ERR boom");
}

TEST_F(RedisAdapterTest, TimeoutsAreTransientAndLeaveTheConnectionInStep) {
    // The connection under the adapter gives each answer this long, whatever the configuration says.
    constexpr auto kResponseTimeout = 500ms;
    auto cfg = config_for(server->url());
    cfg.command_timeout = 150ms;
    ready(cfg);
    ASSERT_TRUE(write(make_batch(0, 1, 0, {"1"})).has_value());
    auto accepted = [&] {  // connections the server has taken so far; -1: not known
        auto info = cli->command({"INFO", "stats"});
        constexpr std::string_view kField = "total_connections_received:";
        const auto at = info ? info->str.find(kField) : std::string_view::npos;
        long n = -1;
        if (at != std::string_view::npos)
            std::from_chars(info->str.data() + at + kField.size(), info->str.data() + info->str.size(), n);
        return n;
    };
    const long connections_before = accepted();
    ASSERT_GT(connections_before, 0);
    // Freeze the server and send a read and a write at once: both run out of their 150 ms
    // while it answers nothing, however long the machine takes to send them. (A pause of
    // fixed length could end before a slow sender's requests reach it.) The adapter's own time-out
    // must answer them. The connection's can only have answered first when the runtime was held
    // up for the 350 ms between the two, and then this process's threads waited for a processor
    // that long: a round in which they waited half of it or more proves nothing either way, and
    // is tried again, up to five rounds; if every round proves nothing, the run's report says so.
    // (Not judged by how long the calls took: an own time-out that does nothing always takes
    // 500 ms, and the connection's answers.)
    constexpr int kRounds = 5;
    const auto allowance = (kResponseTimeout - cfg.command_timeout) / 2;
    const std::string connections = "transient error: I/O error: response timed out";
    bool judged = false;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(test::stop_process(server->pid()));
        const test::RunQueueWait waits;
        auto read = runtime->spawn(adapter->poll_shard(0, std::nullopt, 10));
        auto written = runtime->spawn(adapter->on_batch(make_batch(0, 1, round, {"2"})));
        // Waited for with a bound, so that requests which never time out fail the test, not hang it.
        auto p = runtime->block_on(rt::timeout(30s, read.join()));
        auto w = runtime->block_on(rt::timeout(30s, written.join()));
        const auto held_up = waits.since();
        server->resume();  // the late answers now arrive on the connection the requests gave up on
        ASSERT_TRUE(p && w) << "no answer, not even a time-out, within 30 s";
        ASSERT_TRUE(*p && *w);
        ASSERT_FALSE((*p)->has_value());
        ASSERT_FALSE((*w)->has_value());
        bool own = true;
        for (const auto& [error, text] : {std::pair{(*p)->error(), "transient error: Redis XRANGE timeout"},
                                          std::pair{(*w)->error(), "transient error: Redis command timeout"}}) {
            EXPECT_EQ(error.kind(), AdapterError::Kind::Transient);
            if (error.display() == text) continue;
            own = false;
            ASSERT_EQ(error.display(), connections);
            ASSERT_GE(held_up, allowance)
                << "the connection's time-out answered first, though " << waits.describe(held_up);
        }
        judged = own;
        if (judged) break;
    }
    if (!judged) test::report_unjudged(kRounds, allowance);
    // Once the server answers again, answers match their requests again, on the same connection:
    // a read, a write, and a read that sees it. A late answer taken for a later request's either
    // answers that one wrongly or, arriving when no request waits, fails the connection (and the
    // client connects again, which the server's count shows).
    auto settled = [](auto op) {
        auto r = op();
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;
             !r && r.error().kind() == AdapterError::Kind::Transient && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
            r = op();
        }
        return r;
    };
    auto first = settled([&] { return poll(0, std::nullopt, 10); });
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_FALSE(first->events.empty());
    EXPECT_EQ(first->events.front().raw.view(), "1");
    auto third = settled([&] { return write(make_batch(0, 1, kRounds + 1, {"3"})); });
    ASSERT_TRUE(third.has_value()) << third.error().display();
    auto last = settled([&] { return poll(0, std::nullopt, 100); });
    ASSERT_TRUE(last.has_value()) << last.error().display();
    ASSERT_FALSE(last->events.empty());
    EXPECT_EQ(last->events.front().raw.view(), "1");
    EXPECT_EQ(last->events.back().raw.view(), "3");
    EXPECT_EQ(accepted(), connections_before) << "the adapter connected again";
}

TEST_F(RedisAdapterTest, ServerRestartMidRun) {
    auto cfg = config_for(server->url());
    cfg.command_timeout = 500ms;
    ready(cfg);
    ASSERT_TRUE(write(make_batch(0, 1, 0, {R"("before")"})).has_value());
    server->stop();
    auto down = write(make_batch(0, 1, 1, {R"("lost")"}));
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().kind(), AdapterError::Kind::Transient) << down.error().display();
    auto pdown = poll(0, std::nullopt, 10);
    ASSERT_FALSE(pdown.has_value());
    EXPECT_EQ(pdown.error().kind(), AdapterError::Kind::Transient);

    ASSERT_TRUE(server->restart());
    // Reads change nothing, so they may be retried freely until the adapter is back.
    AdapterResult<ShardPollResult> empty = std::unexpected(AdapterError::transient("not tried"));
    for (int i = 0; i < 100 && !empty; ++i) {
        empty = poll(0, std::nullopt, 10);
        if (!empty) {
            EXPECT_EQ(empty.error().kind(), AdapterError::Kind::Transient) << empty.error().display();
        }
    }
    ASSERT_TRUE(empty.has_value()) << empty.error().display();
    EXPECT_TRUE(empty->events.empty());  // nothing was persisted across the restart

    // A write that timed out may still have reached the server: retrying it can store the
    // batch again, each copy under the same dedup id.
    AdapterResult<> up = std::unexpected(AdapterError::transient("not tried"));
    for (int i = 0; i < 100 && !up; ++i) {
        up = write(make_batch(0, 1, 2, {R"("after")"}));
        if (!up) {
            EXPECT_EQ(up.error().kind(), AdapterError::Kind::Transient) << up.error().display();
        }
    }
    ASSERT_TRUE(up.has_value()) << up.error().display();
    auto p = poll(0, std::nullopt, 1000);
    ASSERT_TRUE(p.has_value());
    ASSERT_GE(p->events.size(), 1u);
    for (const auto& e : p->events) EXPECT_EQ(e.raw.view(), R"("after")");
    auto fresh = server->client();
    ASSERT_TRUE(fresh);
    auto stored = fresh->command({"XRANGE", "kiv:shard:0", "-", "+"});
    ASSERT_TRUE(stored && stored->is_array());
    ASSERT_EQ(stored->elements.size(), p->events.size());
    auto dedup = RedisStreamDedup::with_capacity(16);
    std::size_t distinct = 0;
    for (const auto& entry : stored->elements) {
        const auto& fields = entry.elements[1].elements;
        ASSERT_EQ(fields.size(), 4u);
        EXPECT_EQ(fields[3].str, "1:0:2:0");
        if (!dedup.is_duplicate(fields[3].str)) ++distinct;
    }
    EXPECT_EQ(distinct, 1u);
}

// The read loop of the adapter's connection runs out of memory: at the first reply of a batch's
// transaction, making room for its reply pointers (1111 of them: MULTI, 1109 XADDs, EXEC), a size
// nothing else here allocates. The write fails as transient, and the next goes out on a new
// connection. (The connection used to stay open with nobody reading it: every later request timed
// out.)
TEST_F(RedisAdapterTest, AConnectionThatCannotReadIsReplacedForTheNextWrite) {
    ready();
    constexpr std::size_t kEvents = 1109;
    auto batch = make_batch(0, 1, 0, std::vector<std::string>(kEvents, "1"));
    const auto failed_before = test::allocations_failed();
    test::fail_sized((kEvents + 2) * sizeof(const Reply*), (kEvents + 2) * sizeof(const Reply*));
    auto lost = write(std::move(batch));
    test::fail_sized(0, 0);
    ASSERT_EQ(test::allocations_failed(), failed_before + 1) << "the allocation meant to fail was not made";
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().display(), "transient error: I/O error: reading replies failed: std::bad_alloc");

    auto next = write(make_batch(0, 1, kEvents, {"2"}));
    ASSERT_TRUE(next.has_value()) << next.error().display();
    auto last = cli->command({"XREVRANGE", "kiv:shard:0", "+", "-", "COUNT", "1"});
    ASSERT_TRUE(last && last->is_array() && last->elements.size() == 1);
    EXPECT_EQ(last->elements[0].elements[1].elements[3].str, "1:0:1109:0");
}

TEST(RedisAdapterAuth, LoginFailuresAreConnectionErrorsWithoutThePassword) {
    auto server = test::RedisServer::start({.requirepass = "s3cr3t-pw"});
    ASSERT_TRUE(server.has_value());
    auto runtime = test::make_redis_runtime();
    const std::string hostport = "127.0.0.1:" + std::to_string(server->port());
    struct Case {
        std::string url;
        bool ok;
        const char* says;
    };
    const Case cases[] = {
        {"redis://" + hostport, false, "NOAUTH"},
        {"redis://:not-the-pw@" + hostport, false, "WRONGPASS"},
        {"redis://:s3cr3t-pw@" + hostport, true, ""},
    };
    for (const auto& c : cases) {
        auto a = RedisAdapter::create(config_for(c.url));
        ASSERT_TRUE(a.has_value());
        auto r = runtime->block_on((*a)->init());
        EXPECT_EQ(r.has_value(), c.ok) << c.url;
        if (!r) {
            EXPECT_EQ(r.error().kind(), AdapterError::Kind::Connection);
            EXPECT_NE(r.error().display().find(c.says), std::string::npos) << r.error().display();
            EXPECT_EQ(r.error().display().find("not-the-pw"), std::string::npos);
        } else {
            EXPECT_TRUE(runtime->block_on((*a)->is_healthy()));
        }
    }
}

}  // namespace
