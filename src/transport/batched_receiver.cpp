#include "transport/batched_receiver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "transport/batched_transport.hpp"

namespace kiv::transport {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRetryWait{1};
constexpr milliseconds kMaxBackoff{100};

// Sleeps on the monotonic clock; a signal does not cut the sleep short.
void sleep_for(milliseconds d) noexcept {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Nothing to read: block until the socket is readable or the receiver is being dropped (its wake
// descriptor becomes readable). No timer: an idle receiver costs nothing, and a datagram is taken
// as soon as it lands.
void wait_readable(int fd, int wake_fd) noexcept {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) sleep_for(kRetryWait);  // out of kernel memory: breathe
}

void receive_loop(int fd, rt::Channel<Datagram>& channel, BatchedPacketReceiver::State& state,
                  const BatchedPacketReceiver::Handler& handler) {
    BatchedTransport batch(fd);
    std::vector<Datagram> handover;
    handover.reserve(BatchedTransport::BATCH_SIZE);
    milliseconds backoff{1};
    while (!state.stop.load(std::memory_order_acquire)) {
        auto got = batch.recv_batch();
        const bool empty = got ? *got == 0 : got.error().code == EAGAIN || got.error().code == EWOULDBLOCK;
        if (empty) {
            wait_readable(fd, state.wake.fd());
            backoff = milliseconds{1};
            continue;
        }
        if (!got) {
            const int err = got.error().code;
            if (state.stop.load(std::memory_order_acquire)) return;
            if (err == EINTR) {
                sleep_for(kRetryWait);
            } else if (err == EBADF || err == ENOTSOCK) {
                return;
            } else {
                sleep_for(backoff);
                backoff = std::min(backoff * 2, kMaxBackoff);
            }
            continue;
        }
        backoff = milliseconds{1};
        std::size_t i = 0;
        try {
            for (; i < *got; ++i) {
                if (auto d = batch.take(i)) {
                    if (handler) {
                        if (state.stop.load(std::memory_order_acquire)) return;
                        handler(*d);
                    } else {
                        handover.push_back(std::move(*d));
                    }
                } else {
                    state.foreign_dropped.fetch_add(1, std::memory_order_relaxed);
                }
            }
        } catch (...) {
            // Whatever failed (no memory for a fresh buffer, or the handler), the thread goes on: the
            // datagram at hand and the rest of this read are given up and counted, like datagrams
            // the kernel drops; what was taken before them is handed over, and the thread breathes.
            state.given_up.fetch_add(*got - i, std::memory_order_relaxed);
            sleep_for(backoff);
            backoff = std::min(backoff * 2, kMaxBackoff);
        }
        if (handover.empty()) continue;
        const std::size_t sent = channel.blocking_send_all(std::span<Datagram>(handover));
        const bool closed = sent < handover.size();
        handover.clear();
        if (closed) return;
    }
}

void tune(const KivSocket& s) noexcept {
    // Each step only when the one before it was accepted; nothing is reported. The path-MTU option is
    // deliberately left at the kernel's default: forbidding fragmentation would make every full-size
    // packet fail with EMSGSIZE on a real network.
    if (!s.set_option(SOL_SOCKET, SO_RCVBUF, BatchedPacketReceiver::TUNED_BUFFER_SIZE)) return;
    if (!s.set_option(SOL_SOCKET, SO_SNDBUF, BatchedPacketReceiver::TUNED_BUFFER_SIZE)) return;
    (void)s.set_option(SOL_SOCKET, SO_BUSY_POLL, BatchedPacketReceiver::BUSY_POLL_US);
}

}  // namespace

BatchedPacketReceiver::BatchedPacketReceiver(std::shared_ptr<KivSocket> socket,
                                             std::shared_ptr<rt::Channel<Datagram>> channel,
                                             std::shared_ptr<State> state) noexcept
    : socket_(std::move(socket)), channel_(std::move(channel)), state_(std::move(state)) {}

std::expected<std::unique_ptr<BatchedPacketReceiver>, OsError> BatchedPacketReceiver::create(
    std::shared_ptr<KivSocket> socket) {
    return create(std::move(socket), Handler{});
}

std::expected<std::unique_ptr<BatchedPacketReceiver>, OsError> BatchedPacketReceiver::create(
    std::shared_ptr<KivSocket> socket, Handler handler) {
    if (!socket) return std::unexpected(OsError{EBADF});
    tune(*socket);
    auto wake = WakeFd::create();
    if (!wake) return std::unexpected(wake.error());
    std::unique_ptr<BatchedPacketReceiver> r;
    try {
        r.reset(new BatchedPacketReceiver(std::move(socket), rt::make_channel<Datagram>(CHANNEL_CAPACITY),
                                          std::make_shared<State>(std::move(*wake))));
        const int fd = r->socket_->native_handle();
        r->thread_ = std::thread([fd, channel = r->channel_, state = r->state_, handler = std::move(handler)] {
            rt::set_thread_name("kiv-batch-recv");
            rt::mark_current_thread();
            try {
                receive_loop(fd, *channel, *state, handler);
            } catch (...) {
                // The initial buffers could not be allocated: the thread ends as on a descriptor
                // error, and the receiver sees the channel close.
            }
            state->ended.store(true, std::memory_order_release);
            channel->close();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(OsError{e.code().value()});
    } catch (const std::bad_alloc&) {
        return std::unexpected(OsError{ENOMEM});
    }
    return r;
}

BatchedPacketReceiver::~BatchedPacketReceiver() {
    state_->stop.store(true, std::memory_order_seq_cst);
    state_->wake.signal();  // a thread waiting for the socket looks at the stop flag
    channel_->close();  // a thread parked on a full channel wakes and ends
    if (thread_.joinable()) thread_.join();
    while (channel_->try_recv()) {
    }
}

namespace {
rt::Task<std::optional<Datagram>> recv_on(std::shared_ptr<rt::Channel<Datagram>> channel) {
    co_return co_await channel->recv();
}
}  // namespace

rt::Task<std::optional<Datagram>> BatchedPacketReceiver::recv() {
    // The task holds the channel from the moment it is made, so it may outlive this receiver.
    return recv_on(channel_);
}

}  // namespace kiv::transport
