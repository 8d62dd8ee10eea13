#pragma once
// One authenticated connection to one peer: the receive cipher with its replay window,
// the builder pool with the send key and shared send counter, the peer's address, the
// time of the last sign of life, and the session's streams with their send credit.
// Every operation may be called from any thread. Stream entries are reached through
// callbacks that run under the entry's shard lock: keep them short, never suspend in them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "transport/address.hpp"
#include "transport/builder.hpp"
#include "transport/cipher.hpp"
#include "transport/handshake.hpp"
#include "transport/packet.hpp"
#include "transport/stream_epochs.hpp"
#include "transport/stream_state.hpp"
#include "util/bytes.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {

class KivSession;

// A reservation of send credit. Dropped while armed (the send failed or was abandoned),
// it gives the credit back, but only to the very stream it was taken from, and only while
// that stream is still part of its session: a stream evicted, closed or reopened under a
// new epoch gets nothing. The sender disarms it once the packet is handed to the socket.
//
// The guard holds the stream, not the session: reservations on different streams then
// share no reference count, which would otherwise be the one contended cache line of the
// send path.
class TxSlotGuard {
public:
    // `at`: where the reservation was charged on the stream's window.
    TxSlotGuard(std::shared_ptr<StreamState> stream, std::uint64_t stream_id, std::uint64_t epoch,
                std::uint32_t bytes, std::uint64_t at) noexcept;
    TxSlotGuard(TxSlotGuard&& o) noexcept;
    TxSlotGuard& operator=(TxSlotGuard&& o) noexcept;
    TxSlotGuard(const TxSlotGuard&) = delete;
    TxSlotGuard& operator=(const TxSlotGuard&) = delete;
    ~TxSlotGuard();

    // The packet left for the socket: its credit stays taken until a grant returns it.
    void disarm() noexcept { armed_ = false; }
    bool armed() const noexcept { return armed_; }
    std::uint64_t stream_id() const noexcept { return stream_id_; }
    std::uint64_t epoch() const noexcept { return epoch_; }
    std::uint32_t bytes() const noexcept { return bytes_; }
    // Where the reservation was charged on the stream's window (0 on an unbounded one).
    std::uint64_t at() const noexcept { return at_; }

private:
    void release() noexcept;

    std::shared_ptr<StreamState> stream_;
    std::uint64_t stream_id_;
    std::uint64_t epoch_;
    std::uint32_t bytes_;
    std::uint64_t at_;
    bool armed_ = true;
};

struct TxCreditOutcome {
    // Probe: refused for lack of credit, and a probe is due (transport/send_loss): the caller sends
    // a packet without events under `sequence`, then reports the refusal.
    enum class Kind { Granted, Backpressure, Gone, Probe };
    Kind kind = Kind::Gone;
    std::uint64_t sequence = 0;        // Granted and Probe only
    std::optional<TxSlotGuard> guard;  // Granted and Probe only, armed
    CreditPlace place;                 // Granted and Probe only: what the packet names (none unbounded)

    bool granted() const noexcept { return kind == Kind::Granted; }
};

class KivSession {
public:
    using StreamMap = ShardedMap<std::uint64_t, std::shared_ptr<StreamState>>;
    using ClosedMap = ShardedMap<std::uint64_t, std::uint64_t>;  // stream id -> monotonic ns of removal

    // Running totals granted on a stream closed less than this long ago are ignored.
    static constexpr std::chrono::nanoseconds RECENTLY_CLOSED_TTL = std::chrono::seconds(2);

    // The keys' secret halves are wiped once taken over; the peer's static key is not
    // kept. A pool size of 0 stops the process (callers validate it first). Stream epochs
    // come from `epochs` when given (shared by every session of an owner that hands out
    // stream handles), else from a source of the session's own, starting at 1.
    static std::shared_ptr<KivSession> create(SessionKeys&& keys, const SocketAddr& peer, std::size_t pool_size,
                                              bool default_reliable, std::shared_ptr<StreamEpochs> epochs = {});

    KivSession(const KivSession&) = delete;
    KivSession& operator=(const KivSession&) = delete;

    // ---- liveness and heartbeats ----
    void touch() noexcept;
    void touch_at(std::uint64_t unix_ns) noexcept { last_activity_ns_.store(unix_ns, std::memory_order_relaxed); }
    std::uint64_t last_activity_ns() const noexcept { return last_activity_ns_.load(std::memory_order_relaxed); }

    // An 80-byte heartbeat: the empty payload sealed under the next send counter.
    Bytes build_heartbeat();
    // True for a genuine, fresh heartbeat of this session, which then touches it. Every
    // failure is false and leaves the session as it was. The caller has matched the
    // packet to the session; flags and session id are not looked at here.
    bool verify_and_touch_heartbeat(const ParsedPacket& packet);

    // ---- streams ----
    // Runs f(StreamState&) with the entry's write lock held, creating the stream with the
    // session's default reliability, weight 1, a 65536-byte window and epoch 0.
    template <class F>
    decltype(auto) get_or_create_stream(std::uint64_t stream_id, F&& f) {
        return get_or_create_stream_shared(stream_id,
                                           [&](const std::shared_ptr<StreamState>& st) -> decltype(auto) { return f(*st); });
    }
    // The same, with f(const std::shared_ptr<StreamState>&) for a caller that keeps the stream.
    template <class F>
    decltype(auto) get_or_create_stream_shared(std::uint64_t stream_id, F&& f) {
        std::shared_ptr<StreamState> made;
        const Made note{*this, stream_id, made};
        return streams_.with_or_emplace(
            stream_id,
            [&](const std::shared_ptr<StreamState>& st) -> decltype(auto) {
                counted_if_made(made);
                return f(st);
            },
            [&] {
                made = std::make_shared<StreamState>(default_reliable_, std::uint8_t{1}, StreamState::DEFAULT_WINDOW,
                                                     std::uint64_t{0});
                return std::make_tuple(made);
            });
    }
    // Opens a stream under the next epoch of the session's source; an existing stream keeps its
    // settings and its epoch (0 for one made implicitly). Returns the stream's epoch.
    std::uint64_t open_stream_full(std::uint64_t stream_id, bool reliable, std::uint8_t fairness_weight,
                                   std::uint32_t window_bytes);
    // Runs f(const StreamState&) under the entry's read lock; false when absent. The
    // stream's atomics may be changed through it.
    template <class F>
    bool read_stream(std::uint64_t stream_id, F&& f) const {
        return streams_.read(stream_id, [&](const std::shared_ptr<StreamState>& st) { f(std::as_const(*st)); });
    }
    // Removes a stream and records when; true when it existed.
    bool close_stream(std::uint64_t stream_id);
    bool close_stream_at(std::uint64_t stream_id, std::uint64_t now_mono_ns);
    // Kept as streams come and go, not counted over the table.
    std::size_t stream_count() const noexcept { return stream_count_.load(std::memory_order_acquire); }

    // Takes send credit on a stream (none on an unwindowed one) and its next sequence
    // number. Gone when the stream is missing or, with check_epoch, of another epoch. A refusal
    // that finds a probe due charges the probe instead and takes the sequence number for it.
    static TxCreditOutcome try_acquire_tx_credit_inner(const std::shared_ptr<KivSession>& self,
                                                       std::uint64_t stream_id, bool check_epoch,
                                                       std::uint64_t expected_epoch, std::uint32_t bytes);
    // The same at the given clocks: monotonic ns for the send window, wall-clock ns for the
    // stream's last activity.
    static TxCreditOutcome try_acquire_tx_credit_at(const std::shared_ptr<KivSession>& self, std::uint64_t stream_id,
                                                    bool check_epoch, std::uint64_t expected_epoch, std::uint32_t bytes,
                                                    std::uint64_t now_mono_ns, std::uint64_t now_unix_ns);

    // Removes streams idle longer than the time-out, then the least recently active ones
    // while more than max_streams remain; purges recently-closed records of 2 s or more.
    void evict_idle_streams(std::chrono::nanoseconds idle_timeout, std::size_t max_streams);
    // The same with explicit clocks. `after_scan` runs between the idle scan and the
    // removals (a seam for showing that a stream used meanwhile is kept).
    void evict_idle_streams_at(std::uint64_t idle_timeout_ns, std::size_t max_streams, std::uint64_t now_unix_ns,
                               std::uint64_t now_mono_ns, const std::function<void()>& after_scan = {});

    // Removes the least recently active streams, one at a time, while more than max_streams
    // remain, recording each as recently closed (the choice of the count bound above, without
    // its scan): each removal costs a logarithm of the session's streams, amortised, which is
    // what lets every open at the limit make room. "Least recently active" follows the streams'
    // last_activity_ns as it moves forward; a stamp set back meanwhile may be seen late.
    void trim_streams_to(std::size_t max_streams, std::uint64_t now_mono_ns);

    // Whether a running total granted for the stream must be ignored because the stream was
    // closed less than 2 s ago (or the record lies ahead of the clock). An older record is
    // removed and the grant may go on.
    bool grant_blocked_by_recent_close(std::uint64_t stream_id);
    bool grant_blocked_by_recent_close_at(std::uint64_t stream_id, std::uint64_t now_mono_ns);

    // ---- members the owners read ----
    const SocketAddr& peer_addr() const noexcept { return peer_; }
    std::uint64_t session_id() const noexcept { return session_id_; }
    PacketCipher& rx_cipher() noexcept { return rx_cipher_; }
    const PacketCipher& rx_cipher() const noexcept { return rx_cipher_; }
    ThreadLocalPool& pool() noexcept { return pool_; }
    const SharedCounter& send_counter() const noexcept { return send_counter_; }
    bool default_reliable() const noexcept { return default_reliable_; }
    StreamMap& streams() noexcept { return streams_; }
    const StreamMap& streams() const noexcept { return streams_; }
    ClosedMap& recently_closed() noexcept { return recently_closed_; }
    const ClosedMap& recently_closed() const noexcept { return recently_closed_; }
    // The sequence number of the next window grant (post-increment).
    std::uint64_t next_grant_seq() noexcept { return grant_seq_.fetch_add(1, std::memory_order_relaxed); }
    // The next stream epoch open_stream_full would hand out.
    std::uint64_t next_stream_epoch() const noexcept { return epochs_->peek(); }

    bool active() const noexcept { return active_.load(std::memory_order_acquire); }
    void set_active(bool v) noexcept { active_.store(v, std::memory_order_release); }

private:
    struct Private {};

public:
    KivSession(Private, const SessionKeys& keys, const SocketAddr& peer, std::size_t pool_size, bool default_reliable,
               std::shared_ptr<StreamEpochs> epochs);

private:
    // A stream's last activity as last looked at, for trim_streams_to; `state` tells a stream
    // from a later one under the same id and is never dereferenced.
    struct ActivityMark {
        std::uint64_t last_activity_ns;
        std::uint64_t stream_id;
        const StreamState* state;
    };
    // Counts a stream made under its entry's lock, after the entry is in place.
    void counted_if_made(const std::shared_ptr<StreamState>& made) noexcept {
        if (made) stream_count_.fetch_add(1, std::memory_order_acq_rel);
    }
    // Gives a stream just made its mark, once its entry's lock is released.
    struct Made {
        KivSession& session;
        std::uint64_t stream_id;
        const std::shared_ptr<StreamState>& made;
        ~Made() {
            if (made) session.mark_activity(stream_id, *made);
        }
    };
    void mark_activity(std::uint64_t stream_id, const StreamState& st) noexcept;
    // Marks every stream afresh (activity_mu_ held).
    void remark_all();
    void record_closed(std::uint64_t stream_id, std::uint64_t now_mono_ns);

    SocketAddr peer_;
    std::uint64_t session_id_;
    SharedCounter send_counter_;
    PacketCipher rx_cipher_;
    ThreadLocalPool pool_;
    StreamMap streams_;
    std::atomic<std::size_t> stream_count_{0};
    // A min-heap on (last_activity_ns, stream_id) holding a mark for every stream, some of them
    // out of date: trim_streams_to brings a mark up to date only when it reaches the top. Marks of
    // streams gone are dropped there, or all at once when they outnumber the live ones.
    std::mutex activity_mu_;
    std::vector<ActivityMark> activity_;
    bool activity_lost_ = false;    // a mark could not be kept: rebuild before trusting the heap
    std::size_t closed_purge_at_;   // recently_closed_ size at which trim_streams_to purges it
    ClosedMap recently_closed_;
    std::atomic<std::uint64_t> last_activity_ns_{0};
    const std::shared_ptr<StreamEpochs> epochs_;
    std::atomic<std::uint64_t> grant_seq_{0};
    const bool default_reliable_;
    std::atomic<bool> active_{true};
};

}  // namespace kiv::transport
