#pragma once
// A multiplexed, pipelined Redis connection and the reconnecting manager on top of it.
//
// Requests from any number of tasks share one socket: their bytes are written in the order
// they were submitted and replies are matched to them in that same order. A request whose
// caller gives up (cancellation or the response time-out) stays in that order: if its bytes
// were already written, its replies are still read off the socket and thrown away, so the
// connection never falls out of step; if they were not, they are never sent.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "adapter/redis/error.hpp"
#include "adapter/redis/resp.hpp"
#include "adapter/redis/url.hpp"
#include "runtime/task.hpp"

namespace kiv::redis {

// One or more commands sent as one unit; each command yields one reply.
class Request {
public:
    template <class... Args>
    Request& add(const Args&... args) {
        ++commands_;
        CommandWriter(bytes_).command(args...);
        return *this;
    }
    // For commands built argument by argument: begin(n) then n calls of arg().
    Request& begin(std::size_t nargs) {
        ++commands_;
        CommandWriter(bytes_).begin(nargs);
        return *this;
    }
    Request& arg(std::string_view a) {
        CommandWriter(bytes_).arg(a);
        return *this;
    }
    Request& arg(std::uint64_t v) {
        CommandWriter(bytes_).arg(v);
        return *this;
    }
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    // For arguments written straight into the buffer (a bulk string built from parts).
    std::string& raw_bytes() noexcept { return bytes_; }
    // The bytes hold a secret (a login): they are wiped once written.
    void mark_sensitive() noexcept { sensitive_ = true; }
    bool sensitive() const noexcept { return sensitive_; }

    std::size_t commands() const noexcept { return commands_; }
    const std::string& bytes() const noexcept { return bytes_; }
    std::string take_bytes() noexcept { return std::move(bytes_); }

private:
    std::string bytes_;
    std::size_t commands_ = 0;
    bool sensitive_ = false;
};

struct ConnectionOptions {
    // Bounds connecting and logging in (AUTH, SELECT).
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(1);
    // Bounds each request from the end of its write to its last reply; zero: no bound. An expiry is an
    // I/O failure of that request only: the connection stays usable.
    std::chrono::nanoseconds response_timeout{0};
};

class Connection {
public:
    // Connects (TCP or Unix socket) and logs in. Runs its I/O on the calling task's executor.
    static rt::Task<std::expected<std::shared_ptr<Connection>, Error>> open(ConnectionInfo info,
                                                                           ConnectionOptions opts);

    // Sends the request and answers its replies in order (error replies included), or the
    // failure of the exchange. Cancelling the caller abandons the request as described above.
    rt::Task<std::expected<Replies, Error>> request(Request req);
    // As request(), for one command: the result holds exactly one reply.
    rt::Task<std::expected<Replies, Error>> command(Request req);

    // False once the connection failed or was closed; it never recovers.
    bool is_open() const noexcept;
    // Fails every pending request and closes the socket.
    void close() noexcept;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    struct Impl;

private:
    explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

struct ManagerOptions {
    // Retries of a failed connection attempt, each after a wait that starts at
    // backoff_initial and doubles up to backoff_max.
    unsigned retries = 6;
    std::chrono::nanoseconds backoff_initial = std::chrono::milliseconds(100);
    std::chrono::nanoseconds backoff_max = std::chrono::seconds(60);
    ConnectionOptions connection{std::chrono::seconds(1), std::chrono::milliseconds(500)};
};

// Keeps one connection open: when it fails, the next request reconnects (with the retries and
// back-off above) before it is sent; requests arriving meanwhile wait for the same attempt.
// The request that saw the failure is not resent: it fails with the I/O error.
class ConnectionManager {
public:
    // Connects with the retry policy; fails when every attempt failed or the login was refused.
    static rt::Task<std::expected<std::shared_ptr<ConnectionManager>, Error>> create(ConnectionInfo info,
                                                                                    ManagerOptions opts);

    rt::Task<std::expected<Replies, Error>> request(Request req);

    // Successful reconnections since creation.
    std::size_t reconnects() const noexcept;

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;
    ~ConnectionManager();

    struct Impl;

private:
    explicit ConnectionManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::redis
