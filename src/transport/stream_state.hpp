#pragma once
// One numbered flow of packets inside a session: send and receive sequence numbers,
// its reliability mode, send credit and the counters the mesh's window grants use.
// Window sizes are in bytes. Counters are mutable atomics: any thread may change them
// while it holds the stream's map entry only for reading.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/sync.hpp"
#include "transport/reliability.hpp"
#include "transport/send_loss.hpp"
#include "util/bytes.hpp"

namespace kiv::transport {

class alignas(64) StreamState {
public:
    static constexpr std::uint32_t DEFAULT_WINDOW = 65536;

    // A fairness weight of 0 is stored as 1.
    StreamState(bool reliable, std::uint8_t fairness_weight, std::uint32_t window_bytes, std::uint64_t epoch);
    ~StreamState();

    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // Runs the mode's on_receive under the mode's mutex: whether the packet is accepted.
    bool with_reliability(std::uint64_t sequence);
    // Runs f(ReliabilityMode&) under the mode's mutex.
    template <class F>
    decltype(auto) with_mode(F&& f) {
        std::lock_guard lk(mode_mu_);
        return f(*mode_);
    }
    // last_activity_ns = now; rx_seq raised to sequence (never lowered).
    void update_rx_seq(std::uint64_t sequence) const noexcept;
    void update_rx_seq_at(std::uint64_t sequence, std::uint64_t now_unix_ns) const noexcept;

    // Received events waiting for a host. The queue is made on first push, so thousands
    // of idle streams cost no queues.
    void push_inbound(Bytes event);
    bool pop_inbound(Bytes& out);
    // Events waiting for a host: in that queue, and queued by an owner and not yet taken.
    std::size_t inbound_pending() const noexcept;

    mutable std::atomic<std::uint64_t> tx_seq{0};
    mutable std::atomic<std::uint64_t> rx_seq{0};
    mutable std::atomic<std::uint64_t> last_activity_ns{0};
    mutable std::atomic<std::uint64_t> backpressure_events{0};
    mutable std::atomic<std::uint64_t> credit_grants_received{0};
    mutable std::atomic<std::uint64_t> credit_grants_sent{0};
    // Receive side of the window grants: the limit the peer may send up to, and the bytes its
    // receiver's host has taken (the running total an older sender's grants carry).
    mutable std::atomic<std::uint64_t> rx_limit{0};
    mutable std::atomic<std::uint64_t> rx_consumed{0};
    // The running total when the owner's last grant left, and whether the stream waits for its next
    // grant to go out.
    mutable std::atomic<std::uint64_t> rx_granted{0};
    mutable std::atomic<bool> grant_due{false};
    // What the grants report (transport/send_loss): of the sender's window whose packet the host took
    // last, the furthest place among that window's packets taken; none (window 0) while no packet
    // taken named one, and the grants carry the running total. Raised by the poll that takes a
    // packet; read whole by the grant outbox.
    //
    // How far a packet taken ran ahead of the grants, in its sender's count: from the place the last
    // grant of its window reported to its own place (its sender had charged that much past what it
    // knew to be taken), and the most that any packet of its window ran ahead, which the sender's
    // window is at least. None for a packet that names no place.
    struct Ahead {
        std::uint64_t now = 0, most = 0;
    };
    Ahead note_taken(CreditPlace place) const noexcept;
    CreditPlace taken() const noexcept;
    // The report the owner's last grant carried (the outbox's own, one flush at a time).
    mutable std::atomic<std::uint64_t> rx_reported_to{0};
    mutable std::atomic<std::uint32_t> rx_reported_window{0};
    // Received events an owner queued for its host (and the host has taken so far), and those it
    // dropped on arrival because its queues were full.
    mutable std::atomic<std::uint64_t> rx_queued_events{0};
    mutable std::atomic<std::uint64_t> rx_taken_events{0};
    mutable std::atomic<std::uint64_t> rx_dropped_events{0};
    const std::uint32_t rx_window;  // 0: no receive accounting
    const std::uint64_t epoch;
    const std::uint32_t tx_window;  // 0: unbounded, no credit accounting
    // The send window: its books, when it probes, and the returns of credit a sender waits for.
    mutable SendCredit send;
    mutable std::atomic<bool> active{true};
    const std::uint8_t fairness_weight;
    const bool reliable;

    // Whether the stream is still part of its session (cleared, under the entry's write
    // lock, when the session removes it).
    bool attached() const noexcept { return attached_.load(std::memory_order_acquire); }
    void detach() const noexcept { attached_.store(false, std::memory_order_release); }

private:
    struct Inbound;

    // The report, behind a version that is odd while it is written.
    mutable std::atomic<std::uint64_t> taken_version_{0};
    mutable std::atomic<std::uint64_t> taken_to_{0};
    mutable std::atomic<std::uint32_t> taken_window_{0};
    // The most a packet of `ahead_window_` ran ahead: written only in the writers' turn of the report.
    mutable std::uint64_t ahead_most_ = 0;
    mutable std::uint32_t ahead_window_ = 0;
    mutable std::atomic<bool> attached_{true};
    mutable std::mutex mode_mu_;
    std::unique_ptr<ReliabilityMode> mode_;
    std::atomic<Inbound*> inbound_{nullptr};
};

}  // namespace kiv::transport
