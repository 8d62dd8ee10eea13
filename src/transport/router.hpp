#pragma once
// The router: a forwarding task that drains the fair scheduler's queues onto the router's own UDP
// socket, urgent packets first, then the streams in weighted round-robin. It runs while `running`
// is set; stop() clears the flag and wakes it, so it ends at once (clearing the flag alone ends it
// within a second).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "runtime/runtime.hpp"
#include "runtime/udp_socket.hpp"
#include "transport/address.hpp"
#include "transport/fair_scheduler.hpp"
#include "transport/routing_table.hpp"
#include "util/os_error.hpp"

namespace kiv::transport {

struct RouterConfig {
    SocketAddr bind_addr = *SocketAddr::parse("127.0.0.1:0");
    std::uint64_t local_id = 0;
    std::uint64_t queue_capacity = 1024;
    std::uint64_t quantum = 16;
    // Kept for callers that hand them over; nothing reads them.
    std::chrono::nanoseconds route_timeout = std::chrono::seconds(30);
    bool fair_scheduling = true;
};

class KivRouter {
public:
    // Binds the router's socket to config.bind_addr on the runtime running the calling task, and
    // makes the routing table and the scheduler (a queue capacity of 0 stops the process).
    static rt::Task<std::expected<std::shared_ptr<KivRouter>, OsError>> create(RouterConfig config);

    KivRouter(const KivRouter&) = delete;
    KivRouter& operator=(const KivRouter&) = delete;

    // Sets `running` from false to true and spawns the forwarding task on `runtime`, returning its
    // handle; when the router already runs, spawns nothing and returns an empty handle. Throws
    // std::bad_alloc, with `running` false again, when the task cannot be started.
    rt::JoinHandle<void> start(rt::Runtime& runtime);
    // Clears `running` and wakes the forwarding task, which then ends.
    void stop();

    const std::shared_ptr<RoutingTable>& table() const noexcept { return table_; }
    const std::shared_ptr<FairScheduler>& scheduler() const noexcept { return scheduler_; }
    // Shared with the forwarding task; clearing it stops the task.
    const std::shared_ptr<std::atomic<bool>>& running() const noexcept { return running_; }
    const SocketAddr& local_addr() const noexcept { return local_addr_; }
    // Rounds of the forwarding task that threw and were given up (it went on); for diagnostics.
    std::uint64_t rounds_given_up() const noexcept { return given_up_->load(std::memory_order_relaxed); }
    const RouterConfig& config() const noexcept { return config_; }

private:
    KivRouter(RouterConfig config, std::shared_ptr<rt::UdpSocket> socket, SocketAddr local);

    const RouterConfig config_;
    std::shared_ptr<RoutingTable> table_;
    std::shared_ptr<FairScheduler> scheduler_;
    std::shared_ptr<rt::UdpSocket> socket_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<std::uint64_t>> given_up_;
    SocketAddr local_addr_;
};

}  // namespace kiv::transport
