#include "adapter/redis/connection.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/serial_executor.hpp"
#include "runtime/time.hpp"
#include "runtime/use_task.hpp"

namespace kiv::redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Signal = asio::experimental::concurrent_channel<void(error_code)>;
using Socket = asio::generic::stream_protocol::socket;
using Lane = rt::Serial;

// Every operation the connection awaits starts so that a start that throws reaches the awaiting
// task (a loop then fails the connection, as on an I/O error).
constexpr auto kTuple = asio::as_tuple(rt::use_task);
// Bytes handed to the reply reader at a time: the reader compacts its buffer after each reply,
// so smaller slices keep that copying short.
constexpr std::size_t kFeedSlice = 8192;
constexpr std::size_t kReadBuffer = 65536;
// One gathered write takes at most this many requests or bytes.
constexpr std::size_t kMaxWriteRequests = 512;
constexpr std::size_t kMaxWriteBytes = std::size_t{4} << 20;

std::string describe(const error_code& ec) {
    if (ec == asio::error::eof) return "connection closed by server";
    return ec.message();
}

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

void wipe(std::string& s) noexcept {
    if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
    s.clear();
}

// A failure that must reach its callers even when there is no memory for its words: then they get
// the kind alone, a text short enough to live in the string itself, so making it allocates nothing.
constexpr std::string_view kBareIo = "I/O error";
static_assert(kBareIo.size() <= std::string().capacity(), "the bare text must not allocate");

Error bare_io() noexcept { return {ErrorKind::Io, {}, std::string(kBareIo)}; }

Error io_or_bare(std::string_view msg) noexcept {
    try {
        return Error::io(msg);
    } catch (...) {
        return bare_io();
    }
}

Error copy_or_bare(const Error& e) noexcept {
    try {
        return e;
    } catch (...) {
        return bare_io();
    }
}

// How a task that ended by a throw failed: "I/O error: <doing> failed: <what>".
Error thrown_error(const std::exception_ptr& thrown, std::string_view doing) noexcept {
    try {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            return Error::io(fmt::format("{} failed: {}", doing, e.what()));
        } catch (...) {
            return Error::io(fmt::format("{} failed", doing));
        }
    } catch (...) {
        return bare_io();
    }
}

}  // namespace

// The memory of the one close a connection posts to its lane: a close must not fail for want of
// memory (it runs from destructors), and one on its way is enough.
struct CloseMemory {
    static constexpr std::size_t kBytes = 128;
    alignas(std::max_align_t) unsigned char bytes[kBytes];
    std::atomic<bool> busy{false};
};

template <class T>
struct CloseAllocator {
    using value_type = T;
    CloseMemory* memory;
    explicit CloseAllocator(CloseMemory* m) noexcept : memory(m) {}
    template <class U>
    CloseAllocator(const CloseAllocator<U>& o) noexcept : memory(o.memory) {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if (n * sizeof(T) > CloseMemory::kBytes || memory->busy.exchange(true, std::memory_order_acquire))
            throw std::bad_alloc();
        return reinterpret_cast<T*>(memory->bytes);
    }
    void deallocate(T*, std::size_t) noexcept { memory->busy.store(false, std::memory_order_release); }
    template <class U>
    bool operator==(const CloseAllocator<U>& o) const noexcept {
        return memory == o.memory;
    }
};

// One submitted request. Fields other than `abandoned` and `signal` belong to the lane until
// the signal is sent; the caller reads them only after receiving it.
struct Call {
    Call(const asio::any_io_executor& ex, const Lane& lane, Request&& r)
        : expect(r.commands()), sensitive(r.sensitive()), bytes(r.take_bytes()), signal(ex, 1), timer(lane) {}
    ~Call() {
        if (sensitive) wipe(bytes);
    }

    std::size_t expect;
    bool sensitive;
    std::string bytes;
    std::size_t got = 0;
    Replies replies;
    std::optional<Error> error;
    bool done = false;
    std::atomic<bool> abandoned{false};
    Signal signal;
    asio::steady_timer timer;
};

struct Connection::Impl : std::enable_shared_from_this<Impl> {
    Impl(const asio::any_io_executor& ex, ConnectionOptions o)
        : exec(ex), lane(rt::make_serial(ex)), sock(lane), wake(lane), opts(o) {}

    asio::any_io_executor exec;
    Lane lane;  // the connection's own: its state, loops and posted handlers run there
    Socket sock;
    asio::steady_timer wake;  // the writer sleeps on it while there is nothing to send
    ReplyReader reader;
    ConnectionOptions opts;
    std::deque<std::shared_ptr<Call>> outbound;  // submitted, not yet written
    std::deque<std::shared_ptr<Call>> inflight;  // written (or being written), awaiting replies
    ReplyArena scratch;                          // for a reply nobody waits for (then we fail)
    std::optional<Error> failure;
    std::atomic<bool> open{false};
    CloseMemory close_memory;

    // Everything below runs on the lane.

    void finish(Call& c, std::optional<Error> err) {
        if (c.done) return;
        c.done = true;
        c.timer.cancel();
        c.error = std::move(err);
        c.signal.try_send(error_code{});
    }

    // Runs as a posted handler, whose throw nobody would see: the call would wait for ever.
    void submit(std::shared_ptr<Call> c) {
        if (failure) {
            finish(*c, copy_or_bare(*failure));
            return;
        }
        if (c->expect == 0) {
            finish(*c, std::nullopt);
            return;
        }
        try {
            outbound.push_back(c);
        } catch (...) {
            finish(*c, io_or_bare("no memory to queue the request"));
            return;
        }
        wake.cancel();
    }

    // The response time-out runs from the moment the request is on the wire: time spent
    // queued behind our own earlier writes is not the server's.
    void arm_response_timeout(const std::shared_ptr<Call>& c) {
        if (opts.response_timeout.count() <= 0 || c->done) return;
        c->timer.expires_after(opts.response_timeout);
        c->timer.async_wait([c](error_code ec) {
            if (ec || c->done) return;
            // The caller gets its answer now; the replies, if they come, are discarded.
            c->abandoned.store(true, std::memory_order_release);
            c->done = true;
            c->error = io_or_bare("response timed out");
            c->signal.try_send(error_code{});
        });
    }

    // Ends the connection for good. Every call still waiting is finished, each with its own copy
    // of the error, or the bare kind when that copy cannot be made.
    void fail(Error e) {
        if (failure) return;
        failure = std::move(e);
        open.store(false, std::memory_order_release);
        error_code ignored;
        sock.shutdown(Socket::shutdown_both, ignored);
        sock.close(ignored);
        wake.cancel();
        for (auto& c : inflight) finish(*c, copy_or_bare(*failure));
        for (auto& c : outbound) finish(*c, copy_or_bare(*failure));
        inflight.clear();
        outbound.clear();
    }

    // Replies are read straight into the arena of the request they answer.
    ReplyArena& arena_for_next() { return inflight.empty() ? scratch : inflight.front()->replies.arena(); }

    bool deliver(const Reply* r) {
        if (inflight.empty()) {
            fail(Error::protocol("reply received with no request waiting for it"));
            return false;
        }
        Call& c = *inflight.front();
        if (!c.done) {
            if (c.replies.empty()) c.replies.reserve(std::min<std::size_t>(c.expect, 65536));
            c.replies.add(r);
        }
        if (++c.got == c.expect) {
            auto done = std::move(inflight.front());
            inflight.pop_front();
            finish(*done, std::nullopt);
        }
        return true;
    }

    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        std::vector<std::shared_ptr<Call>> batch;
        std::vector<asio::const_buffer> bufs;
        while (!failure) {
            if (outbound.empty()) {
                wake.expires_at(asio::steady_timer::time_point::max());
                co_await wake.async_wait(kTuple);
                continue;
            }
            batch.clear();
            bufs.clear();
            std::size_t total = 0;
            // A call leaves `outbound` only once it is in `inflight`: should anything here throw,
            // fail() still finds every call.
            while (!outbound.empty() && batch.size() < kMaxWriteRequests && total < kMaxWriteBytes) {
                const auto& c = outbound.front();
                // Given up before it was sent: it never goes out.
                if (c->abandoned.load(std::memory_order_acquire)) {
                    finish(*c, Error::io("request abandoned"));
                    outbound.pop_front();
                    continue;
                }
                inflight.push_back(c);
                outbound.pop_front();
                const auto& sent = inflight.back();
                bufs.emplace_back(asio::buffer(sent->bytes));
                total += sent->bytes.size();
                batch.push_back(sent);
            }
            if (batch.empty()) continue;
            // Never cancelled half-way (only a close stops it), so requests stay whole.
            auto [ec, n] = co_await asio::async_write(sock, bufs, kTuple);
            (void)n;
            if (ec) {
                fail(Error::io(describe(ec)));
                break;
            }
            for (auto& c : batch) {
                if (c->sensitive) wipe(c->bytes);
                std::string().swap(c->bytes);
                arm_response_timeout(c);
            }
        }
    }

    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        std::vector<char> buf(kReadBuffer);
        while (!failure) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
            if (ec) {
                fail(Error::io(describe(ec)));
                break;
            }
            for (std::size_t off = 0; off < n && !failure;) {
                std::size_t len = std::min(n - off, kFeedSlice);
                if (auto f = reader.feed(buf.data() + off, len); !f) {
                    fail(f.error());
                    co_return;
                }
                off += len;
                for (;;) {
                    auto r = reader.next(arena_for_next());
                    if (!r) {
                        fail(r.error());
                        co_return;
                    }
                    if (*r == nullptr) break;
                    if (!deliver(*r)) co_return;
                }
            }
        }
    }

    // Runs one of the two loops. One that ends by a throw (out of memory, say) has lost its place
    // in the byte stream, so the connection fails as on a read or write error: the calls waiting on
    // it end, and the manager's next request reconnects. Dropped, the throw would leave the
    // connection open with nobody writing or reading, and every call waiting for its time-out.
    asio::awaitable<void> run_loop(asio::awaitable<void> (Impl::*loop)(), std::string_view doing) {
        std::exception_ptr thrown;
        try {
            co_await (this->*loop)();
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) fail(thrown_error(thrown, doing));
    }

    void start() {
        open.store(true, std::memory_order_release);
        auto self = shared_from_this();
        asio::co_spawn(lane, [self] { return self->run_loop(&Impl::write_loop, "writing requests"); }, asio::detached);
        asio::co_spawn(lane, [self] { return self->run_loop(&Impl::read_loop, "reading replies"); }, asio::detached);
    }

    void close() noexcept {
        try {
            asio::post(lane, asio::bind_allocator(CloseAllocator<void>(&close_memory), [self = shared_from_this()] {
                           self->fail(io_or_bare("connection closed"));
                       }));
        } catch (...) {
            // Its memory is taken: a close is on its way already.
        }
    }
};

namespace {

asio::awaitable<std::expected<Replies, Error>> exchange(std::shared_ptr<Connection::Impl> impl, Request req) {
    auto call = std::make_shared<Call>(impl->exec, impl->lane, std::move(req));
    asio::post(impl->lane, [impl, call]() mutable { impl->submit(std::move(call)); });
    auto [ec] = co_await call->signal.async_receive(kTuple);
    if (ec) {
        // The caller was cancelled: leave the request to the connection, which keeps in step.
        call->abandoned.store(true, std::memory_order_release);
        throw_cancelled();
    }
    if (call->error) co_return std::unexpected(std::move(*call->error));
    co_return std::move(call->replies);
}

asio::awaitable<std::expected<void, Error>> connect_socket(std::shared_ptr<Connection::Impl> impl,
                                                          const ConnectionInfo& info) {
    if (info.is_unix) {
        asio::local::stream_protocol::endpoint ep;
        try {
            ep = asio::local::stream_protocol::endpoint(info.path);
        } catch (const boost::system::system_error& e) {
            co_return std::unexpected(Error::invalid_config(fmt::format("invalid Unix socket path: {}", e.code().message())));
        }
        auto [ec] = co_await impl->sock.async_connect(asio::generic::stream_protocol::endpoint(ep), kTuple);
        if (ec) co_return std::unexpected(Error::io(describe(ec)));
        co_return std::expected<void, Error>{};
    }
    asio::ip::tcp::resolver resolver(impl->lane);
    auto [rec, results] = co_await resolver.async_resolve(info.host, std::to_string(info.port), kTuple);
    if (rec) co_return std::unexpected(Error::io(fmt::format("failed to resolve {}: {}", info.host, rec.message())));
    error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        error_code ignored;
        if (impl->sock.is_open()) impl->sock.close(ignored);
        auto [ec] = co_await impl->sock.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()), kTuple);
        if (!ec) {
            impl->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
            co_return std::expected<void, Error>{};
        }
        last = ec;
    }
    co_return std::unexpected(Error::io(describe(last)));
}

asio::awaitable<std::expected<void, Error>> connect_and_login(std::shared_ptr<Connection::Impl> impl,
                                                             const ConnectionInfo& info) {
    if (auto c = co_await connect_socket(impl, info); !c) co_return std::unexpected(c.error());
    impl->start();
    Request login;
    bool auth = !info.password.empty();
    if (auth) {
        login.mark_sensitive();
        if (info.user.empty()) login.add(std::string_view("AUTH"), info.password.expose());
        else login.add(std::string_view("AUTH"), std::string_view(info.user), info.password.expose());
    }
    if (info.db != 0) login.add(std::string_view("SELECT"), static_cast<std::uint64_t>(info.db));
    if (login.commands() == 0) co_return std::expected<void, Error>{};
    auto r = co_await exchange(impl, std::move(login));
    if (!r) co_return std::unexpected(r.error());
    std::size_t i = 0;
    if (auth) {
        const Reply& a = (*r)[i++];
        if (a.is_error()) co_return std::unexpected(Error::auth(a.str));
    }
    if (info.db != 0) {
        const Reply& s = (*r)[i];
        if (s.is_error()) co_return std::unexpected(Error::server(s.str));
    }
    co_return std::expected<void, Error>{};
}

rt::Task<void> deadline(std::chrono::nanoseconds d, bool& passed) {
    co_await rt::sleep(d);
    passed = true;
}

}  // namespace

rt::Task<std::expected<std::shared_ptr<Connection>, Error>> Connection::open(ConnectionInfo info,
                                                                            ConnectionOptions opts) {
    auto ex = rt::context_executor(co_await asio::this_coro::executor);
    auto impl = std::make_shared<Impl>(ex, opts);
    // Owned from here on, so every early return closes what was opened.
    std::shared_ptr<Connection> conn(new Connection(impl));
    // The connect races its time-out, and a throw from it passes on at once. A connect cut short by
    // the time-out may end with an error of its own (its cancelled operation's): `passed` tells.
    bool passed = false;
    auto race = rt::until(deadline(opts.connect_timeout, passed), connect_and_login(impl, info));
    auto r = co_await std::move(race);
    if (!r || (!*r && passed)) co_return std::unexpected(Error::io("connection timed out"));
    if (!*r) co_return std::unexpected(std::move(r->error()));
    co_return conn;
}

rt::Task<std::expected<Replies, Error>> Connection::request(Request req) {
    return exchange(impl_, std::move(req));
}

rt::Task<std::expected<Replies, Error>> Connection::command(Request req) {
    if (req.commands() != 1) co_return std::unexpected(Error::invalid_config("command() takes exactly one command"));
    co_return co_await exchange(impl_, std::move(req));
}

bool Connection::is_open() const noexcept { return impl_->open.load(std::memory_order_acquire); }

void Connection::close() noexcept { impl_->close(); }

Connection::~Connection() { impl_->close(); }

// ---------------------------------------------------------------------------------------------

struct ConnectionManager::Impl : std::enable_shared_from_this<Impl> {
    Impl(const asio::any_io_executor& ex, ConnectionInfo i, ManagerOptions o)
        : exec(ex), info(std::move(i)), opts(o) {}

    asio::any_io_executor exec;
    ConnectionInfo info;
    ManagerOptions opts;
    std::atomic<bool> closed{false};
    std::atomic<std::size_t> reconnects{0};

    std::mutex mu;
    std::shared_ptr<Connection> conn;
    bool connecting = false;
    std::uint64_t attempt = 0;  // the number of the latest attempt, the one running while `connecting`
    std::optional<Error> last_error;
    std::vector<std::shared_ptr<Signal>> waiters;

    // Login refusals and bad settings are not cured by trying again.
    static bool permanent(const Error& e) { return e.kind != ErrorKind::Io; }

    asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> connect_with_retries() {
        auto wait = opts.backoff_initial;
        for (unsigned attempt = 0;; ++attempt) {
            auto c = co_await Connection::open(info, opts.connection);
            if (c || permanent(c.error()) || attempt >= opts.retries || closed.load()) co_return c;
            co_await rt::sleep(wait);
            wait = std::min(wait * 2, opts.backoff_max);
        }
    }

    // Ends attempt `id` however it went, once: `connecting` is cleared and every waiter woken, so a
    // later request starts an attempt of its own. A second end of the same attempt (its start failing
    // after the attempt had already ended) changes nothing. Takes the lock: never call it holding `mu`.
    void settle(std::uint64_t id, std::expected<std::shared_ptr<Connection>, Error> r) noexcept {
        std::vector<std::shared_ptr<Signal>> ws;
        {
            std::lock_guard lk(mu);
            if (!connecting || id != attempt) return;
            if (r && !closed.load()) {
                conn = std::move(*r);
                last_error.reset();
                reconnects.fetch_add(1, std::memory_order_relaxed);
            } else if (!r) {
                last_error = std::move(r.error());
            }
            connecting = false;
            ws.swap(waiters);
        }
        for (auto& w : ws) {
            // Waking a parked waiter schedules its task, which takes memory. Without it, Asio destroys
            // the waiter's handler and with it the waiting task, which so ends (as dropped) instead of
            // waiting; the others are still woken.
            try {
                w->try_send(error_code{});
            } catch (...) {
            }
        }
    }

    // Holds the manager's state from the moment it is made (`self`): it may outlive every caller, and
    // may not run before they are gone.
    asio::awaitable<void> reconnect([[maybe_unused]] std::shared_ptr<Impl> self, std::uint64_t id) {
        std::exception_ptr thrown;
        try {
            // Awaited into a variable: GCC 12 may destroy a temporary beside a co_await twice.
            auto r = co_await connect_with_retries();
            settle(id, std::move(r));
            co_return;
        } catch (...) {
            thrown = std::current_exception();
        }
        settle(id, std::unexpected(thrown_error(thrown, "connecting")));
    }

    // Starts attempt `id`, outside the lock: on a worker, Asio runs the new attempt at once, up to its
    // first suspension, and an attempt that fails that early settles, which takes the lock. A start
    // that throws (out of memory for the attempt's frame, or from what the attempt ran before it
    // suspended) ends the attempt as failed, so that its waiters get the error and a later request
    // tries again.
    void start_attempt(std::uint64_t id) noexcept {
        std::exception_ptr thrown;
        try {
            auto body = reconnect(shared_from_this(), id);
            (void)rt::Runtime::try_spawn_on(exec, std::move(body));
            return;
        } catch (...) {
            thrown = std::current_exception();
        }
        settle(id, std::unexpected(thrown_error(thrown, "connecting")));
    }

    asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> acquire() {
        std::shared_ptr<Signal> sig;  // made only when there is something to wait for
        std::optional<std::uint64_t> start;
        {
            std::lock_guard lk(mu);
            if (conn && conn->is_open()) co_return conn;
            if (closed.load()) co_return std::unexpected(Error::io("connection closed"));
            sig = std::make_shared<Signal>(exec, 1);
            waiters.push_back(sig);
            if (!connecting) {
                connecting = true;
                start = ++attempt;
            }
        }
        // An attempt that ends before this wait begins leaves its wake-up in the signal's buffer.
        if (start) start_attempt(*start);
        auto [ec] = co_await sig->async_receive(kTuple);
        if (ec) throw_cancelled();
        std::lock_guard lk(mu);
        if (conn && conn->is_open()) co_return conn;
        co_return std::unexpected(last_error.value_or(Error::io("connection closed")));
    }
};

rt::Task<std::expected<std::shared_ptr<ConnectionManager>, Error>> ConnectionManager::create(ConnectionInfo info,
                                                                                            ManagerOptions opts) {
    auto ex = rt::context_executor(co_await asio::this_coro::executor);
    auto impl = std::make_shared<Impl>(ex, std::move(info), opts);
    auto c = co_await impl->connect_with_retries();
    if (!c) co_return std::unexpected(std::move(c.error()));
    impl->conn = std::move(*c);
    co_return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(impl)));
}

rt::Task<std::expected<Replies, Error>> ConnectionManager::request(Request req) {
    auto c = co_await impl_->acquire();
    if (!c) co_return std::unexpected(std::move(c.error()));
    co_return co_await (*c)->request(std::move(req));
}

std::size_t ConnectionManager::reconnects() const noexcept { return impl_->reconnects.load(std::memory_order_relaxed); }

ConnectionManager::~ConnectionManager() {
    impl_->closed.store(true);
    std::lock_guard lk(impl_->mu);
    if (impl_->conn) impl_->conn->close();
}

}  // namespace kiv::redis
