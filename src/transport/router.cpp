#include "transport/router.hpp"

#include <cerrno>
#include <utility>

#include "runtime/keep_going.hpp"


namespace kiv::transport {

namespace {

// An idle router sleeps until a packet is queued or stop() wakes it; it wakes by itself only this
// often, to clean up queues while nothing else happens.
constexpr auto kSweepIdleWait = std::chrono::seconds(1);

// One packet out, or one wait while there is none; false once stopped.
rt::Task<bool> forward_one(FairScheduler& scheduler, rt::UdpSocket& socket, const std::atomic<bool>& running) {
    if (!running.load(std::memory_order_acquire)) co_return false;
    scheduler.begin_pass();
    if (auto p = scheduler.next_packet()) {
        // A packet that cannot be sent is dropped.
        (void)co_await socket.send_to(p->bytes.span(), p->to.data(), p->to.size());
        co_return true;
    }
    const bool woken = co_await scheduler.wait_for(kSweepIdleWait);
    if (!woken) scheduler.clean_up();
    co_return true;
}

// A round that throws (next_packet allocates) is counted and the router goes on: queued packets
// would otherwise never leave.
rt::Task<void> forward(std::shared_ptr<FairScheduler> scheduler, std::shared_ptr<rt::UdpSocket> socket,
                       std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<std::atomic<std::uint64_t>> given_up) {
    co_await rt::keep_going([&] { return forward_one(*scheduler, *socket, *running); },
                            [&]() noexcept { given_up->fetch_add(1, std::memory_order_relaxed); });
}

}  // namespace

KivRouter::KivRouter(RouterConfig config, std::shared_ptr<rt::UdpSocket> socket, SocketAddr local)
    : config_(config),
      table_(std::make_shared<RoutingTable>(config.local_id)),
      scheduler_(std::make_shared<FairScheduler>(config.quantum, config.queue_capacity)),
      socket_(std::move(socket)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      given_up_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      local_addr_(local) {}

rt::Task<std::expected<std::shared_ptr<KivRouter>, OsError>> KivRouter::create(RouterConfig config) {
    if (config.bind_addr.is_unspecified()) co_return std::unexpected(OsError{EAFNOSUPPORT});
    auto opened = rt::UdpSocket::open(config.bind_addr.is_v6() ? AF_INET6 : AF_INET);
    if (!opened) co_return std::unexpected(opened.error());
    auto socket = std::make_shared<rt::UdpSocket>(std::move(*opened));
    if (auto r = socket->bind(config.bind_addr.data(), config.bind_addr.size()); !r) co_return std::unexpected(r.error());
    if (auto r = socket->set_non_blocking(); !r) co_return std::unexpected(r.error());
    if (auto r = co_await socket->attach(); !r) co_return std::unexpected(r.error());
    auto raw = socket->local_address();
    if (!raw) co_return std::unexpected(raw.error());
    auto local = SocketAddr::from_sockaddr(raw->data(), raw->len);
    if (!local) co_return std::unexpected(OsError{EAFNOSUPPORT});
    co_return std::shared_ptr<KivRouter>(new KivRouter(config, std::move(socket), *local));
}

void KivRouter::stop() {
    running_->store(false, std::memory_order_seq_cst);
    scheduler_->wake();
}

rt::JoinHandle<void> KivRouter::start(rt::Runtime& runtime) {
    bool expected = false;
    if (!running_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return {};
    try {
        return runtime.try_spawn(forward(scheduler_, socket_, running_, given_up_));
    } catch (...) {
        // Not started: not marked running either, so that a later start may try again.
        running_->store(false, std::memory_order_seq_cst);
        throw;
    }
}

}  // namespace kiv::transport
