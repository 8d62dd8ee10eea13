#pragma once
// The receive thread of the point-to-point transport: a dedicated OS thread, "kiv-batch-recv", reads
// up to 64 datagrams per system call from a KivSocket and hands them, in order, through a channel of
// 1024 datagrams to the runtime. A full channel parks the thread, which then reads nothing, so the
// kernel buffer absorbs (or drops) what arrives meanwhile. With nothing to read the thread blocks
// in the kernel until the socket is readable or the receiver is dropped: idle, it costs nothing.
// A receiver made with a handler instead gives each datagram to it on the thread itself: no hand-off
// to another thread, so a burst costs the one wake-up of the thread that reads it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "transport/socket.hpp"
#include "util/os_error.hpp"
#include "util/wake_fd.hpp"

namespace kiv::transport {

class BatchedPacketReceiver {
public:
    static constexpr std::size_t CHANNEL_CAPACITY = 1024;
    static constexpr int TUNED_BUFFER_SIZE = 64 * 1024 * 1024;
    static constexpr int BUSY_POLL_US = 50;

    // Tunes the socket, best effort (receive and send buffers of 64 MiB, busy polling of 50 µs; a
    // refused option skips the ones after it), and starts the thread. The receiver holds the socket
    // until the thread has ended, so its descriptor cannot be closed (and reused) under the thread.
    // Fails only when the thread (or the descriptor that wakes it) cannot be made.
    static std::expected<std::unique_ptr<BatchedPacketReceiver>, OsError> create(std::shared_ptr<KivSocket> socket);

    // Called on the thread for every datagram, in the order read; it owns the datagram's buffer as
    // recv()'s taker would. A handler that throws (anything) loses that datagram and the rest of its
    // read, like datagrams the kernel drops (counted in given_up()); the thread goes on after a pause.
    using Handler = std::function<void(Datagram&)>;
    // As create(socket), but every datagram goes to `handler` and none to the channel; recv() then
    // only reports the end of the thread (std::nullopt).
    static std::expected<std::unique_ptr<BatchedPacketReceiver>, OsError> create(std::shared_ptr<KivSocket> socket,
                                                                                 Handler handler);

    // Stops the thread (promptly, even while it waits for room) and releases what is left.
    ~BatchedPacketReceiver();
    BatchedPacketReceiver(const BatchedPacketReceiver&) = delete;
    BatchedPacketReceiver& operator=(const BatchedPacketReceiver&) = delete;

    // The next datagram; std::nullopt once the thread has ended and every datagram it read was taken.
    // The returned task may outlive the receiver (it then ends with std::nullopt). Each datagram comes
    // in a buffer of its own that nothing else refers to, so the taker may write into it (open it
    // in place).
    rt::Task<std::optional<Datagram>> recv();

    // Datagrams waiting in the channel.
    std::size_t pending() const { return channel_->size(); }
    // Datagrams dropped because their source was neither IPv4 nor IPv6.
    std::uint64_t foreign_dropped() const noexcept { return state_->foreign_dropped.load(std::memory_order_relaxed); }
    // Datagrams read but given up because taking or handling them threw.
    std::uint64_t given_up() const noexcept { return state_->given_up.load(std::memory_order_relaxed); }
    // True once the thread has ended (stopped, channel closed, or the descriptor refused).
    bool thread_ended() const noexcept { return state_->ended.load(std::memory_order_acquire); }

    struct State {
        explicit State(WakeFd w) noexcept : wake(std::move(w)) {}
        WakeFd wake;  // signalled with stop, for a thread waiting for the socket
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        std::atomic<std::uint64_t> foreign_dropped{0};
        std::atomic<std::uint64_t> given_up{0};
    };
    // The thread's state, for an owner that hands the receiver on and still reads its counters.
    std::shared_ptr<const State> counters() const noexcept { return state_; }

private:
    BatchedPacketReceiver(std::shared_ptr<KivSocket> socket, std::shared_ptr<rt::Channel<Datagram>> channel,
                          std::shared_ptr<State> state) noexcept;

    std::shared_ptr<KivSocket> socket_;
    std::shared_ptr<rt::Channel<Datagram>> channel_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kiv::transport
