#pragma once
// Test support: a runtime to run tasks on, time-outs that no load reaches, and a scripted RESP
// server for replies a real server never gives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/redis/connection.hpp"
#include "adapter/redis/resp.hpp"
#include "redis/redis_server.hpp"
#include "runtime/runtime.hpp"

namespace kiv::test {

// A time-out that no load of the machine reaches (a connect on a machine at load average 40 on 8 cores
// has taken more than 5 s), for the connections, adapters and buses of tests that are about
// something else: with the client's default bounds they would fail whenever the machine is busy.
inline constexpr std::chrono::seconds kLoadProofTimeout{60};

// Connecting and each response bounded by kLoadProofTimeout alone.
inline redis::ConnectionOptions load_proof_connection() {
    return {.connect_timeout = kLoadProofTimeout, .response_timeout = kLoadProofTimeout};
}

// The manager's defaults, its connections bounded by kLoadProofTimeout alone.
inline redis::ManagerOptions load_proof_manager() {
    redis::ManagerOptions o;
    o.connection = load_proof_connection();
    return o;
}

inline std::shared_ptr<rt::Runtime> make_redis_runtime() {
    auto r = rt::Runtime::create("redis-test", 2);
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

// A fixture with a throwaway redis-server and a runtime, both stopped after each test.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = RedisServer::start();
        ASSERT_TRUE(s.has_value()) << "redis-server did not start";
        server.emplace(std::move(*s));
        runtime = make_redis_runtime();
    }
    void TearDown() override {
        runtime.reset();
        server.reset();
    }

    std::optional<RedisServer> server;
    std::shared_ptr<rt::Runtime> runtime;
};

// Answers each command (an array of bulk strings) with whatever the handler returns (raw
// RESP; an empty text sends nothing). Runs one thread; stops and joins on destruction.
class FakeRedis {
public:
    using Handler = std::function<std::string(const std::vector<std::string>&)>;

    explicit FakeRedis(Handler h) : handler_(std::move(h)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake server: cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeRedis() {
        stop_.store(true);
        thread_.join();
        for (auto& c : clients_) ::close(c.fd);
        ::close(listen_);
    }

    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    std::size_t commands_seen() const { return seen_.load(); }

private:
    struct Client {
        int fd;
        std::unique_ptr<redis::ReplyReader> reader;
    };

    void run() {
        char buf[16384];
        while (!stop_.load()) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) clients_.push_back({fd, std::make_unique<redis::ReplyReader>()});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Client& c = clients_[i - 1];
                ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                if (!c.reader->feed(buf, static_cast<std::size_t>(n))) continue;
                for (;;) {
                    redis::Replies holder;
                    auto r = c.reader->next(holder.arena());
                    if (!r || *r == nullptr) break;
                    std::vector<std::string> args;
                    for (auto& e : (*r)->elements) args.emplace_back(e.str);
                    seen_.fetch_add(1);
                    std::string out = handler_(args);
                    if (!out.empty()) (void)!::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
                }
            }
            std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
        }
    }

    Handler handler_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> seen_{0};
    std::vector<Client> clients_;
    std::thread thread_;
};

}  // namespace kiv::test
