#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "adapter/redis/connection.hpp"
#include "redis/support.hpp"
#include "runtime/join_all.hpp"
#include "runtime/time.hpp"
#include "support/failing_alloc.hpp"
#include "support/process_stop.hpp"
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

    std::shared_ptr<Connection> open(const std::string& url, ConnectionOptions opts = test::load_proof_connection()) {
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
    auto opts = test::load_proof_connection();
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

    auto refused = runtime->block_on(Connection::open(info(server->url() + "/99999"), test::load_proof_connection()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Server);
}

TEST(RedisConnectionAuth, PasswordIsSentAndNeverShown) {
    auto server = test::RedisServer::start({.requirepass = "pa55-w0rd"});
    ASSERT_TRUE(server.has_value());
    auto runtime = test::make_redis_runtime();
    auto open = [&](const std::string& url) {
        return runtime->block_on(Connection::open(*parse_url(url), test::load_proof_connection()));
    };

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
    auto refused = runtime->block_on(
        Connection::open(info("redis://127.0.0.1:" + std::to_string(port)), test::load_proof_connection()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);

    auto quick = test::load_proof_manager();
    quick.retries = 2;
    quick.backoff_initial = 10ms;
    auto mgr = runtime->block_on(ConnectionManager::create(info("redis://127.0.0.1:" + std::to_string(port)), quick));
    ASSERT_FALSE(mgr.has_value());
    EXPECT_EQ(mgr.error().kind, ErrorKind::Io);
}

TEST_F(RedisConnection, ManagerReconnectsAfterTheServerComesBack) {
    auto quick = test::load_proof_manager();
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

// A request as the connection or the manager sends it.
using Outcome = std::expected<Replies, Error>;
using Send = std::function<rt::Task<Outcome>(Request)>;

// What a call ended with: its error's text, or that it had replies.
std::string ended_with(const std::optional<Outcome>& o) {
    if (!o) return "nothing";
    return *o ? "replies" : o->error().display();
}

// The size of the one allocation that making the text of an I/O error for this reason takes.
std::size_t io_text_size(std::string_view reason) {
    const auto sizes = test::allocation_sizes([&] { (void)Error::io(reason); });
    EXPECT_EQ(sizes.size(), 1u) << "making the text for '" << reason << "'";
    return sizes.empty() ? 0 : sizes.front();
}

// Every wait below is bounded, so that calls left waiting fail the test instead of hanging it.
constexpr auto kBound = 20s;

Request pings(std::size_t n) {
    Request r;
    for (std::size_t i = 0; i < n; ++i) r.add(std::string_view("PING"));
    return r;
}

rt::Task<void> send_counted(Send send, Request req, std::shared_ptr<std::atomic<int>> started,
                            std::optional<Outcome>& out) {
    if (started) started->fetch_add(1);
    auto sent = send(std::move(req));  // made apart from the co_await: GCC 12
    out = co_await std::move(sent);
}

// Sends the requests in order from one task; each after the first is counted in `started` as it goes out.
rt::Task<void> send_all(Send send, std::vector<Request> reqs, std::shared_ptr<std::atomic<int>> started,
                        std::shared_ptr<std::vector<std::optional<Outcome>>> out) {
    out->resize(reqs.size());
    std::vector<rt::Task<void>> each;
    each.reserve(reqs.size());
    for (std::size_t i = 0; i < reqs.size(); ++i)
        each.push_back(send_counted(send, std::move(reqs[i]), i == 0 ? nullptr : started, (*out)[i]));
    auto all = rt::join_all(std::move(each));
    co_await std::move(all);
}

// One allocation inside one of the connection's loops fails. The loop has lost its place in the
// byte stream, so the connection must fail at once as on an I/O error: the calls in flight end
// with it, it reports itself closed, and the manager's next request connects again. (A throw
// there used to be dropped: the connection stayed open with nobody reading or writing, and every
// call waited for its response time-out, or for ever without one.)
TEST_F(RedisConnection, ALoopThatThrowsFailsTheConnectionSoTheManagerReconnects) {
    // The read loop makes room for a request's reply pointers at its first reply: for a pipeline
    // of this many commands, a size nothing else here allocates.
    constexpr std::size_t kOddPipeline = 1111;
    // The write loop's list of buffers (16 bytes each) grows from 256 to 512 entries for a write
    // gathering more than 256 requests.
    constexpr std::size_t kQueued = 600;
    constexpr std::size_t kGrownBuffers = 512 * 16;
    struct Case {
        const char* loop;
        std::size_t size;  // of the allocation that fails
        // How the calls in flight when it fails ended; nullopt when not all within the bound.
        std::function<std::optional<std::vector<std::string>>(const Send&)> provoke;
        std::string error;
    };
    const Case cases[] = {
        {"read", kOddPipeline * sizeof(const Reply*),
         [&](const Send& send) -> std::optional<std::vector<std::string>> {
             test::fail_sized(kOddPipeline * sizeof(const Reply*), kOddPipeline * sizeof(const Reply*));
             auto r = runtime->block_on(rt::timeout(kBound, send(pings(kOddPipeline))));
             if (!r) return std::nullopt;
             return std::vector<std::string>{ended_with(std::move(*r))};
         },
         "I/O error: reading replies failed: std::bad_alloc"},
        // The server is frozen while a request too large for the socket's buffer is written: the
        // pings sent behind it queue up, and go out together once it is written. (Sent from one
        // task, the large one first: whatever the first write takes with it, one of the two
        // writes gathers more than 256 of them.)
        {"write", kGrownBuffers,
         [&](const Send& send) -> std::optional<std::vector<std::string>> {
             std::vector<Request> reqs;
             Request large;
             large.add(std::string_view("SET"), std::string_view("large"), std::string(16 << 20, 'x'));
             reqs.push_back(std::move(large));
             for (std::size_t i = 0; i < kQueued; ++i) reqs.push_back(pings(1));
             auto started = std::make_shared<std::atomic<int>>(0);
             auto out = std::make_shared<std::vector<std::optional<Outcome>>>();
             if (!test::stop_process(server->pid())) {
                 server->resume();
                 ADD_FAILURE() << "the server did not stop";
                 return std::nullopt;
             }
             test::fail_sized(kGrownBuffers, kGrownBuffers);
             auto sent = runtime->spawn(send_all(send, std::move(reqs), started, out));
             for (const auto until = std::chrono::steady_clock::now() + kBound;
                  started->load() < static_cast<int>(kQueued) && std::chrono::steady_clock::now() < until;)
                 std::this_thread::sleep_for(1ms);
             server->resume();
             if (!runtime->block_on(rt::timeout(kBound, sent.join()))) return std::nullopt;
             std::vector<std::string> pinged;  // the large request may have had its answer
             for (std::size_t i = 1; i < out->size(); ++i) pinged.push_back(ended_with((*out)[i]));
             return pinged;
         },
         "I/O error: writing requests failed: std::bad_alloc"},
    };
    // Each case runs whatever became of the one before.
    auto check = [&](const Case& c, bool managed) {
        std::shared_ptr<Connection> conn;
        std::shared_ptr<ConnectionManager> mgr;
        Send send;
        if (managed) {
            auto m = runtime->block_on(ConnectionManager::create(info(server->unix_url()), test::load_proof_manager()));
            ASSERT_TRUE(m.has_value()) << m.error().display();
            mgr = *m;
            send = [mgr](Request r) { return mgr->request(std::move(r)); };
        } else {
            conn = open(server->unix_url());
            ASSERT_TRUE(conn);
            send = [conn](Request r) { return conn->request(std::move(r)); };
        }
        const auto failed_before = test::allocations_failed();
        auto calls = c.provoke(send);
        test::fail_sized(0, 0);
        ASSERT_TRUE(calls) << "calls in flight still waited after " << kBound.count() << " s";
        ASSERT_EQ(test::allocations_failed(), failed_before + 1)
            << "the allocation of " << c.size << " bytes meant to fail was not made (or another was)";
        std::size_t wrong = 0;
        std::string example;
        for (const auto& got : *calls)
            if (got != c.error && wrong++ == 0) example = got;
        EXPECT_EQ(wrong, 0u) << "of " << calls->size() << " calls in flight, e.g. " << example;

        auto next = runtime->block_on(rt::timeout(kBound, send(pings(1))));
        ASSERT_TRUE(next) << "the next request still waited after " << kBound.count() << " s";
        if (managed) {
            ASSERT_TRUE(next->has_value()) << next->error().display();
            EXPECT_EQ((*next)->front().str, "PONG");
            EXPECT_EQ(mgr->reconnects(), 1u);
        } else {
            EXPECT_FALSE(conn->is_open());
            ASSERT_FALSE(next->has_value());
            EXPECT_EQ(next->error().display(), c.error);
        }
    };
    for (const auto& c : cases)
        for (const bool managed : {false, true}) {
            SCOPED_TRACE(std::string(c.loop) + (managed ? " loop, through the manager" : " loop, on a connection"));
            check(c, managed);
        }
}

// Requests sent each from its own task, all started in one step of one task on a runtime of one
// worker: each is on the connection's lane before anything runs there, so the writer gathers them
// all into one write.
rt::Task<std::vector<std::string>> send_together(Send send, std::size_t n) {
    std::vector<rt::JoinHandle<Outcome>> each;
    each.reserve(n);
    for (std::size_t i = 0; i < n; ++i) each.push_back(rt::Runtime::current()->spawn(send(pings(1))));
    std::vector<std::string> out;
    for (auto& h : each) {
        auto r = co_await h.join();
        out.push_back(r ? ended_with(std::move(*r)) : r.error().display());
    }
    co_return out;
}

// An operation of one of the connection's loops fails as it starts: the writer's write, whose start
// copies the list of buffers it gathered (300 of them, a size nothing else here allocates; the list
// is copied twice before, as the write is asked for, in the loop itself, so the third copy is the
// one that fails). The connection fails as on a write error: the calls end with an I/O error, it reports
// itself closed, and the manager's next request reconnects. (A start that threw went past the loop
// to the worker, which destroyed the loop unfinished: the connection stayed open with nobody
// writing, and its calls waited.)
TEST_F(RedisConnection, ALoopOperationThatFailsAsItStartsFailsTheConnection) {
    constexpr std::size_t kGathered = 300;
    constexpr std::size_t kCopy = kGathered * sizeof(boost::asio::const_buffer);
    auto one = rt::Runtime::create("redis-one", 1);
    ASSERT_TRUE(one) << one.error();
    auto& rt1 = **one;
    const std::string error = "I/O error: writing requests failed: std::bad_alloc";
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "through the manager" : "on a connection");
        std::shared_ptr<Connection> conn;
        std::shared_ptr<ConnectionManager> mgr;
        Send send;
        if (managed) {
            auto m = rt1.block_on(ConnectionManager::create(info(server->unix_url()), test::load_proof_manager()));
            ASSERT_TRUE(m.has_value()) << m.error().display();
            mgr = *m;
            send = [mgr](Request r) { return mgr->request(std::move(r)); };
        } else {
            auto c = rt1.block_on(Connection::open(info(server->unix_url()), test::load_proof_connection()));
            ASSERT_TRUE(c.has_value()) << c.error().display();
            conn = *c;
            send = [conn](Request r) { return conn->request(std::move(r)); };
        }
        const auto failed_before = test::allocations_failed();
        test::fail_sized(kCopy, kCopy, 2);
        const auto calls = rt1.block_on(rt::timeout(kBound, send_together(send, kGathered)));
        const bool armed = test::sized_failure_armed();
        test::fail_sized(0, 0);
        ASSERT_TRUE(calls) << "calls still waited after " << kBound.count() << " s";
        ASSERT_FALSE(armed) << "the allocation of " << kCopy << " bytes meant to fail was not made";
        EXPECT_EQ(test::allocations_failed(), failed_before + 1);
        std::size_t wrong = 0;
        std::string example;
        for (const auto& got : *calls)
            if (got != error && wrong++ == 0) example = got;
        EXPECT_EQ(wrong, 0u) << "of " << calls->size() << " calls, e.g. " << example;

        auto next = rt1.block_on(rt::timeout(kBound, send(pings(1))));
        ASSERT_TRUE(next) << "the next request still waited after " << kBound.count() << " s";
        if (managed) {
            ASSERT_TRUE(next->has_value()) << next->error().display();
            EXPECT_EQ(mgr->reconnects(), 1u);
        } else {
            EXPECT_FALSE(conn->is_open());
            ASSERT_FALSE(next->has_value());
            EXPECT_EQ(next->error().display(), error);
        }
    }
    EXPECT_EQ(rt1.handlers_thrown(), 0u);
}

// An allocation in a reconnect attempt fails: one of the size that making its error's text takes
// ("I/O error: Connection refused"). The attempt must end at once, the request waiting on it get
// that failure, and the next request start an attempt of its own. (An attempt that threw
// outside its connect used to end unseen, still marked as connecting: every request after it
// waited on it for ever. A throw inside the connect held the attempt until the connect time-out,
// and then read as "connection timed out".)
TEST_F(RedisConnection, AReconnectAttemptThatThrowsStillEnds) {
    auto once = test::load_proof_manager();
    once.retries = 0;
    auto mgr = runtime->block_on(ConnectionManager::create(info(server->url()), once));
    ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
    auto ping = [&] { return runtime->block_on(rt::timeout(kBound, (*mgr)->request(pings(1)))); };
    ASSERT_TRUE(ping().value().has_value());
    server->stop();
    ASSERT_TRUE(ping().has_value());  // the connection's failure is seen; the next request reconnects

    const std::size_t size = io_text_size("Connection refused");
    const auto failed_before = test::allocations_failed();
    test::fail_sized(size, size);
    auto starved = ping();
    test::fail_sized(0, 0);
    ASSERT_TRUE(starved) << "the request still waited on the attempt after " << kBound.count() << " s";
    ASSERT_EQ(test::allocations_failed(), failed_before + 1) << "the allocation meant to fail was not made";
    ASSERT_FALSE(starved->has_value());
    EXPECT_EQ(starved->error().display(), "I/O error: connecting failed: std::bad_alloc");

    auto again = ping();
    ASSERT_TRUE(again) << "the next request still waited on the attempt after " << kBound.count() << " s";
    ASSERT_FALSE(again->has_value());
    EXPECT_EQ(again->error().display(), "I/O error: Connection refused");
    ASSERT_TRUE(server->restart());
    auto up = ping();
    ASSERT_TRUE(up && up->has_value()) << (up ? up->error().display() : "no answer");
    EXPECT_EQ((*mgr)->reconnects(), 1u);
}

// A reconnect attempt fails as it starts: the first allocation it makes outside Asio's frame cache,
// copying the connection's description, whose password is too long to live in the string itself.
// On a worker, Asio runs a new attempt at once, up to its first suspension, inside the request that
// started it. That request must end with an I/O error, and the next request connect. (The attempt
// used to be started under the manager's lock, which its failure took again on the same thread:
// the worker deadlocked, and every later request waited on the lock.)
TEST(RedisConnectionManager, AnAttemptThatFailsAsItStartsEndsAndTheNextConnects) {
    const std::string password(45, 'p');  // copied, 46 bytes: a size nothing else here allocates
    auto server = test::RedisServer::start({.requirepass = password});
    ASSERT_TRUE(server.has_value());
    auto runtime = test::make_redis_runtime();
    const auto info = parse_url("redis://:" + password + "@127.0.0.1:" + std::to_string(server->port()));
    ASSERT_TRUE(info.has_value());
    auto once = test::load_proof_manager();
    once.retries = 0;
    auto mgr = runtime->block_on(ConnectionManager::create(*info, once));
    ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
    auto ping = [&] { return runtime->block_on(rt::timeout(kBound, (*mgr)->request(pings(1)))); };
    ASSERT_TRUE(ping().value().has_value());
    server->stop();
    ASSERT_TRUE(ping().has_value());  // the connection's failure is seen; the next request reconnects
    ASSERT_TRUE(server->restart());

    const auto sizes = test::allocation_sizes([&] { const ConnectionInfo copy = *info; });
    ASSERT_EQ(sizes.size(), 1u) << "copying the connection's description";
    const auto failed_before = test::allocations_failed();
    test::fail_sized(sizes.front(), sizes.front());
    auto request = runtime->spawn((*mgr)->request(pings(1)));
    // Joined from another task, which the runtime's other worker runs even when this one's is stuck.
    auto starved = runtime->block_on(rt::timeout(kBound, request.join()));
    test::fail_sized(0, 0);
    if (!starved) {
        // A worker stuck for good cannot be joined, nor the manager's lock taken to destroy it: both
        // are left behind, so that the program goes on.
        (void)new std::shared_ptr<ConnectionManager>(std::move(*mgr));
        (void)new std::shared_ptr<rt::Runtime>(std::move(runtime));
        FAIL() << "the request still waited after " << kBound.count() << " s";
    }
    ASSERT_EQ(test::allocations_failed(), failed_before + 1) << "the allocation meant to fail was not made";
    ASSERT_TRUE(starved->has_value()) << starved->error().display();
    ASSERT_FALSE((*starved)->has_value());
    EXPECT_EQ((*starved)->error().display(), "I/O error: connecting failed: std::bad_alloc");

    auto up = ping();
    ASSERT_TRUE(up) << "the next request still waited after " << kBound.count() << " s";
    ASSERT_TRUE(up->has_value()) << up->error().display();
    EXPECT_EQ((*up)->front().str, "PONG");
    EXPECT_EQ((*mgr)->reconnects(), 1u);
}

// A call is ended from a posted handler (its response time-out, or a close) that has no memory
// for the error's text: the call still ends, with the bare kind. (The handler's throw used to be
// dropped by the runtime: the call waited for ever, and a closed connection stayed open.)
TEST_F(RedisConnection, ACallEndedWithoutMemoryForTheTextStillEnds) {
    struct Case {
        const char* by;
        std::chrono::milliseconds response_timeout;  // zero: none
        bool close;
        std::string_view reason;  // of the error whose text cannot be made
    };
    const Case cases[] = {
        {"the response time-out", 100ms, false, "response timed out"},
        {"a close", 0ms, true, "connection closed"},
    };
    auto check = [&](const Case& c) {
        auto opts = test::load_proof_connection();
        opts.response_timeout = c.response_timeout;
        auto conn = open(server->url(), opts);
        ASSERT_TRUE(conn);
        auto blpop = cmd({"BLPOP", "nothing", "0"});  // answered never
        const std::size_t size = io_text_size(c.reason);
        const auto failed_before = test::allocations_failed();
        test::fail_sized(size, size);
        auto blocked = runtime->spawn(conn->command(std::move(blpop)));
        if (c.close) conn->close();
        auto r = runtime->block_on(rt::timeout(kBound, blocked.join()));
        test::fail_sized(0, 0);
        ASSERT_TRUE(r) << "the call still waited after " << kBound.count() << " s";
        ASSERT_EQ(test::allocations_failed(), failed_before + 1) << "the allocation meant to fail was not made";
        ASSERT_TRUE(r->has_value()) << r->error().display();
        ASSERT_FALSE((*r)->has_value());
        EXPECT_EQ((*r)->error().display(), "I/O error");
        EXPECT_EQ(conn->is_open(), !c.close);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.by);
        check(c);
    }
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
        auto conn = runtime->block_on(Connection::open(*parse_url(fake.url()), test::load_proof_connection()));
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
