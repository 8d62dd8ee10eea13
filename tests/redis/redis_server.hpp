#pragma once
// A throwaway redis-server for tests and benchmarks: its own temporary directory, no
// persistence, a free loopback port (and a Unix socket), started and stopped by its
// process id. Also a small blocking client for checking what the server holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/redis/resp.hpp"

namespace kiv::test {

// A blocking connection with a deadline on every exchange.
class BlockingRedis {
public:
    BlockingRedis() = default;
    BlockingRedis(const BlockingRedis&) = delete;
    BlockingRedis& operator=(const BlockingRedis&) = delete;
    ~BlockingRedis() { close(); }

    bool connect_tcp(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close();
            return false;
        }
        reader_.emplace();
        return true;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        reader_.reset();
    }

    using ReplyPtr = std::shared_ptr<const redis::Reply>;

    // Sends one command and reads its reply; null on any failure.
    ReplyPtr command(std::initializer_list<std::string_view> args) {
        return command(std::vector<std::string_view>(args));
    }
    ReplyPtr command(const std::vector<std::string_view>& args) {
        if (fd_ < 0) return nullptr;
        std::string out;
        redis::CommandWriter w(out);
        w.begin(args.size());
        for (auto a : args) w.arg(a);
        if (!send_all(out)) return nullptr;
        return read_reply();
    }

    // Sends raw bytes (for replies the adapter never asks for, e.g. pipelines).
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    ReplyPtr read_reply() {
        auto owner = std::make_shared<redis::Replies>();
        char buf[16384];
        for (int rounds = 0; rounds < 100000; ++rounds) {
            auto r = reader_->next(owner->arena());
            if (!r) return nullptr;
            if (*r != nullptr) return ReplyPtr(owner, *r);  // shares the arena's lifetime
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return nullptr;
            }
            if (!reader_->feed(buf, static_cast<std::size_t>(n))) return nullptr;
        }
        return nullptr;
    }

private:
    int fd_ = -1;
    std::optional<redis::ReplyReader> reader_;
};

class RedisServer {
public:
    struct Options {
        std::string requirepass;  // empty: no password
        bool persist;             // (false when value-initialised) append-only file synced on every write, so a kill loses nothing acknowledged
    };

    // Starts a server; nullopt (after a few attempts on different ports) when it cannot.
    static std::optional<RedisServer> start(Options opts = {}) {
        RedisServer s;
        s.opts_ = std::move(opts);
        char tmpl[] = "/tmp/kiv-redis-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
        s.dir_ = tmpl;
        for (int attempt = 0; attempt < 8; ++attempt) {
            s.port_ = free_port();
            if (s.port_ != 0 && s.spawn()) return std::optional<RedisServer>(std::move(s));
        }
        return std::nullopt;
    }

    RedisServer(RedisServer&& o) noexcept { *this = std::move(o); }
    RedisServer& operator=(RedisServer&& o) noexcept {
        if (this != &o) {
            destroy();
            pid_ = std::exchange(o.pid_, -1);
            port_ = o.port_;
            dir_ = std::exchange(o.dir_, {});
            opts_ = std::move(o.opts_);
        }
        return *this;
    }
    ~RedisServer() { destroy(); }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    std::string socket_path() const { return dir_ + "/redis.sock"; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    std::string unix_url() const { return "unix://" + socket_path(); }

    // Stops the server by its process id: SIGTERM, then SIGKILL if it lingers.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
        pid_ = -1;
    }

    // Kills it at once (SIGKILL), as a crash would.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
        pid_ = -1;
    }
    // Freezes and thaws it (SIGSTOP, SIGCONT): connections stay open, nothing is answered.
    void pause() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }

    // Starts it again on the same port (an empty data set unless it persists).
    bool restart() {
        stop();
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (spawn()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A fresh blocking client, logged in when the server has a password.
    std::unique_ptr<BlockingRedis> client() const {
        auto c = std::make_unique<BlockingRedis>();
        if (!c->connect_tcp(port_)) return nullptr;
        if (!opts_.requirepass.empty()) {
            auto r = c->command({"AUTH", opts_.requirepass});
            if (!r || r->is_error()) return nullptr;
        }
        return c;
    }

private:
    RedisServer() = default;

    static std::uint16_t free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        std::uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }

    bool spawn() {
        std::vector<std::string> args = {"redis-server",
                                         "--port", std::to_string(port_),
                                         "--bind", "127.0.0.1",
                                         "--save", "",
                                         "--appendonly", opts_.persist ? "yes" : "no",
                                         "--appendfsync", "always",
                                         "--daemonize", "no",
                                         "--dir", dir_,
                                         "--logfile", dir_ + "/redis.log",
                                         "--unixsocket", socket_path(),
                                         "--unixsocketperm", "700"};
        if (!opts_.requirepass.empty()) {
            args.push_back("--requirepass");
            args.push_back(opts_.requirepass);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The server must not outlive a test that is killed (a time-out, a signal): it gets SIGKILL
        // when the thread that started it ends, and every test starts it on its main thread.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::execvp("redis-server", argv.data());
            ::_exit(127);
        }
        pid_ = pid;
        // Ready when it answers with its own process id; gone when the port was taken.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (answers_as_self()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return false;
    }

    bool answers_as_self() const {
        BlockingRedis c;
        if (!c.connect_tcp(port_, std::chrono::milliseconds(500))) return false;
        if (!opts_.requirepass.empty()) {
            auto a = c.command({"AUTH", opts_.requirepass});
            if (!a || a->is_error()) return false;
        }
        auto r = c.command({"INFO", "server"});
        if (!r || !r->is_text()) return false;
        return r->str.find("process_id:" + std::to_string(pid_) + "\r\n") != std::string::npos;
    }

    bool wait_exit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void destroy() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);  // a paused server cannot act on SIGTERM
        stop();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string dir_;
    Options opts_;
};

}  // namespace kiv::test
