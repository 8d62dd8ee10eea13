#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "adapter/redis/connection.hpp"
#include "redis/support.hpp"
#include "runtime/time.hpp"
#include "support/run_queue.hpp"

using namespace kiv;
using namespace kiv::redis;
using namespace std::chrono_literals;

namespace {

class RedisConnection : public test::ServerTest {
protected:
    ConnectionInfo info(const std::string& url) {
        auto i = parse_url(url);
        EXPECT_TRUE(i.has_value());
        return *i;
    }

    std::shared_ptr<Connection> open(const std::string& url, ConnectionOptions opts = {}) {
        auto c = runtime->block_on(Connection::open(info(url), opts));
        EXPECT_TRUE(c.has_value()) << c.error().display();
        return c ? *c : nullptr;
    }

    Request cmd(std::initializer_list<std::string_view> args) {
        Request r;
        r.begin(args.size());
        for (auto a : args) r.arg(a);
        return r;
    }
};

TEST_F(RedisConnection, TcpAndUnixSocketsCarryCommands) {
    for (const std::string& url : {server->url(), server->unix_url()}) {
        SCOPED_TRACE(url);
        auto c = open(url);
        ASSERT_TRUE(c);
        auto r = runtime->block_on(c->command(cmd({"PING"})));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->front().type, ReplyType::Status);
        EXPECT_EQ(r->front().str, "PONG");
        // Several commands in one request come back in order, error replies included.
        auto many = runtime->block_on(c->request(cmd({"SET", "k", "v"}).add(std::string_view("GET"), std::string_view("k"))
                                                      .add(std::string_view("NOSUCHCOMMAND"))));
        ASSERT_TRUE(many.has_value());
        ASSERT_EQ(many->size(), 3u);
        EXPECT_EQ((*many)[1].str, "v");
        EXPECT_TRUE((*many)[2].is_error());
    }
}

TEST_F(RedisConnection, ConcurrentRequestsGetTheirOwnReplies) {
    auto c = open(server->url());
    ASSERT_TRUE(c);
    constexpr int kTasks = 64, kEach = 20;
    std::vector<rt::JoinHandle<int>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(runtime->spawn([](std::shared_ptr<Connection> c, int t) -> rt::Task<int> {
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string v = std::to_string(t) + ":" + std::to_string(i);
                Request r;
                r.add(std::string_view("ECHO"), v);
                auto rep = co_await c->command(std::move(r));
                if (!rep || rep->front().str != v) ++bad;
            }
            co_return bad;
        }(c, t)));
    }
    int mismatches = 0;
    for (auto& h : tasks) {
        auto r = runtime->block_on(h.join());
        mismatches += r ? *r : 1;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(RedisConnection, AbandonedRequestsLeaveTheConnectionInStep) {
    // The caller's own time-out below, and the connection's, ten times as long, which it must beat.
    constexpr auto kOwn = 50ms;
    ConnectionOptions opts;
    opts.response_timeout = 10 * kOwn;
    auto c = open(server->url(), opts);
    ASSERT_TRUE(c);
    // BLPOP answers only once the list has something: first the response time-out, then a
    // caller's own time-out give up on it; the late replies, sent when another client fills the
    // list, must not be taken for the next requests' answers. (Blocked with no end rather than
    // for a second: a time-out held up past that second would find its answer already there.)
    auto r = runtime->block_on(c->command(cmd({"BLPOP", "nothing", "0"})));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "I/O error: response timed out");
    int blocked = 1;
    // The caller's own time-out must end the call. The connection's can only have answered first
    // when the runtime was held up for the 450 ms between the two, and then this process's threads
    // waited for a processor that long: a round in which they waited half of it or more proves
    // nothing either way, and is tried again, up to five rounds; if every round proves nothing, the
    // run's report says so. (Not judged by how long the call took: a caller's time-out that does not
    // cancel always takes that long, and the connection's answers.)
    constexpr int kRounds = 5;
    const auto allowance = (opts.response_timeout - kOwn) / 2;
    bool judged = false;
    for (int round = 1; round <= kRounds; ++round) {
        const test::RunQueueWait waits;
        auto cancelled = runtime->block_on(rt::timeout(kOwn, c->command(cmd({"BLPOP", "nothing", "0"}))));
        const auto held_up = waits.since();
        ++blocked;
        judged = !cancelled;
        if (judged) break;
        ASSERT_FALSE(cancelled->has_value());
        ASSERT_EQ(cancelled->error().display(), "I/O error: response timed out");
        ASSERT_GE(held_up, allowance)
            << "the caller's own time-out did not end the call, though " << waits.describe(held_up);
    }
    if (!judged) test::report_unjudged(kRounds, allowance);
    auto filler = server->client();
    ASSERT_TRUE(filler);
    std::vector<std::string> items;
    for (int i = 0; i < blocked; ++i) items.push_back("late-" + std::to_string(i));
    std::vector<std::string_view> push{"RPUSH", "nothing"};
    push.insert(push.end(), items.begin(), items.end());
    auto pushed = filler->command(push);
    ASSERT_TRUE(pushed && pushed->type == ReplyType::Integer);
    for (int i = 0; i < 3; ++i) {
        std::string v = "after-" + std::to_string(i);
        ConnectionOptions none;
        auto e = runtime->block_on([&]() -> rt::Task<std::expected<Replies, Error>> {
            Request q;
            q.add(std::string_view("ECHO"), v);
            // Outlasts the blocked commands' late replies (the response time-out is per request),
            // with room for a loaded machine.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto rep = co_await c->command(std::move(q));
                if (rep || rep.error().display() != "I/O error: response timed out") co_return rep;
                q = Request();
                q.add(std::string_view("ECHO"), v);
            }
            co_return std::unexpected(Error::io("gave up"));
        }());
        ASSERT_TRUE(e.has_value()) << e.error().display();
        EXPECT_EQ(e->front().str, v);
    }
    EXPECT_TRUE(c->is_open());
}

TEST_F(RedisConnection, LoginAndDatabaseFromTheUrl) {
    auto c = open(server->unix_url() + "?db=3");
    ASSERT_TRUE(c);
    ASSERT_TRUE(runtime->block_on(c->command(cmd({"SET", "where", "db3"}))).has_value());
    auto check = server->client();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->command({"GET", "where"})->type, ReplyType::Nil);
    check->command({"SELECT", "3"});
    EXPECT_EQ(check->command({"GET", "where"})->str, "db3");

    auto refused = runtime->block_on(Connection::open(info(server->url() + "/99999"), {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Server);
}

TEST(RedisConnectionAuth, PasswordIsSentAndNeverShown) {
    auto server = test::RedisServer::start({.requirepass = "pa55-w0rd"});
    ASSERT_TRUE(server.has_value());
    auto runtime = test::make_redis_runtime();
    auto open = [&](const std::string& url) { return runtime->block_on(Connection::open(*parse_url(url), {})); };

    auto ok = open("redis://:pa55-w0rd@127.0.0.1:" + std::to_string(server->port()));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    Request ping;
    ping.add(std::string_view("PING"));
    EXPECT_EQ(runtime->block_on((*ok)->command(std::move(ping)))->front().str, "PONG");

    auto wrong = open("redis://default:wrong-secret@127.0.0.1:" + std::to_string(server->port()));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, ErrorKind::Auth);
    EXPECT_EQ(wrong.error().display().find("wrong-secret"), std::string::npos);
    EXPECT_NE(wrong.error().display().find("WRONGPASS"), std::string::npos);
}

TEST_F(RedisConnection, ConnectFailuresAndClosedConnections) {
    std::uint16_t port = server->port();
    server->stop();
    auto refused = runtime->block_on(Connection::open(info("redis://127.0.0.1:" + std::to_string(port)), {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);

    ManagerOptions quick;
    quick.retries = 2;
    quick.backoff_initial = 10ms;
    auto mgr = runtime->block_on(ConnectionManager::create(info("redis://127.0.0.1:" + std::to_string(port)), quick));
    ASSERT_FALSE(mgr.has_value());
    EXPECT_EQ(mgr.error().kind, ErrorKind::Io);
}

TEST_F(RedisConnection, ManagerReconnectsAfterTheServerComesBack) {
    ManagerOptions quick;
    quick.backoff_initial = 20ms;
    quick.retries = 3;
    auto mgr = runtime->block_on(ConnectionManager::create(info(server->url()), quick));
    ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
    auto ping = [&] {
        Request r;
        r.add(std::string_view("PING"));
        return runtime->block_on((*mgr)->request(std::move(r)));
    };
    ASSERT_TRUE(ping().has_value());

    server->stop();
    auto down = ping();
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().kind, ErrorKind::Io);

    ASSERT_TRUE(server->restart());
    auto up = ping();  // reconnects first
    ASSERT_TRUE(up.has_value()) << up.error().display();
    EXPECT_EQ(up->front().str, "PONG");
    EXPECT_GE((*mgr)->reconnects(), 1u);
}

TEST(RedisConnectionProtocol, GarbageAndUnsolicitedRepliesCloseTheConnection) {
    auto runtime = test::make_redis_runtime();
    struct Case {
        std::string reply;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"?garbage\r\n", ErrorKind::Protocol},
        {"+PONG\r\n+EXTRA\r\n", ErrorKind::Protocol},  // a reply nobody asked for
    };
    for (const auto& c : cases) {
        test::FakeRedis fake([&](const std::vector<std::string>&) { return c.reply; });
        auto conn = runtime->block_on(Connection::open(*parse_url(fake.url()), {}));
        ASSERT_TRUE(conn.has_value());
        Request r;
        r.add(std::string_view("PING"));
        auto first = runtime->block_on((*conn)->request(std::move(r)));
        Request again;
        again.add(std::string_view("PING"));
        auto second = runtime->block_on((*conn)->request(std::move(again)));
        // Garbage fails the request in flight; an unsolicited reply fails the connection for
        // what follows. Either way nothing hangs and the connection reports it is closed.
        bool saw = (!first && first.error().kind == c.kind) || (!second && second.error().kind == c.kind);
        EXPECT_TRUE(saw) << c.reply;
        EXPECT_FALSE((*conn)->is_open());
    }
}

}  // namespace
