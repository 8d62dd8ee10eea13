#include "transport/session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/clock.hpp"
#include "util/fatal.hpp"

namespace kiv::transport {

namespace {

constexpr std::uint64_t TTL_NS = static_cast<std::uint64_t>(KivSession::RECENTLY_CLOSED_TTL.count());

// A record younger than the TTL, or dated ahead of the clock, still counts.
bool still_recent(std::uint64_t closed_at, std::uint64_t now) noexcept {
    return now < closed_at || now - closed_at < TTL_NS;
}

// Below this many records trim_streams_to leaves the recently-closed table to the grants'
// own look-ups and the heartbeat's purge.
constexpr std::size_t kClosedPurgeFloor = 1024;
// Marks of streams gone are dropped all at once when they pass the live streams by this many.
constexpr std::size_t kStaleMarkSlack = 64;

// A removal test for the stream map that detaches (and uncounts) the stream it approves, while
// the entry's write lock is still held.
template <class P>
auto detach_if(std::atomic<std::size_t>& count, P pred) {
    return [&count, pred = std::move(pred)](const std::shared_ptr<StreamState>& st) {
        if (!pred(*st)) return false;
        st->detach();
        count.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    };
}

// The activity heap's order: the least recently active on top, ties by id.
struct Later {
    bool operator()(const auto& a, const auto& b) const noexcept {
        return a.last_activity_ns != b.last_activity_ns ? a.last_activity_ns > b.last_activity_ns
                                                        : a.stream_id > b.stream_id;
    }
};

}  // namespace

// ---- TxSlotGuard ----------------------------------------------------------------------

TxSlotGuard::TxSlotGuard(std::shared_ptr<StreamState> stream, std::uint64_t stream_id, std::uint64_t epoch,
                         std::uint32_t bytes, std::uint64_t at) noexcept
    : stream_(std::move(stream)), stream_id_(stream_id), epoch_(epoch), bytes_(bytes), at_(at) {}

TxSlotGuard::TxSlotGuard(TxSlotGuard&& o) noexcept
    : stream_(std::move(o.stream_)),
      stream_id_(o.stream_id_),
      epoch_(o.epoch_),
      bytes_(o.bytes_),
      at_(o.at_),
      armed_(o.armed_) {
    o.armed_ = false;
}

TxSlotGuard& TxSlotGuard::operator=(TxSlotGuard&& o) noexcept {
    if (this != &o) {
        release();
        stream_ = std::move(o.stream_);
        stream_id_ = o.stream_id_;
        epoch_ = o.epoch_;
        bytes_ = o.bytes_;
        at_ = o.at_;
        armed_ = o.armed_;
        o.armed_ = false;
    }
    return *this;
}

TxSlotGuard::~TxSlotGuard() { release(); }

void TxSlotGuard::release() noexcept {
    // A detached stream has left its session (evicted, closed, or replaced by a reopen
    // under a new epoch): its credit no longer matters to anyone.
    if (armed_ && stream_ && stream_->attached()) stream_->send.refund(at_, bytes_);
    armed_ = false;
    stream_.reset();
}

// ---- KivSession -----------------------------------------------------------------------

std::shared_ptr<KivSession> KivSession::create(SessionKeys&& keys, const SocketAddr& peer, std::size_t pool_size,
                                               bool default_reliable, std::shared_ptr<StreamEpochs> epochs) {
    if (!epochs) epochs = std::make_shared<StreamEpochs>();
    auto s = std::make_shared<KivSession>(Private{}, keys, peer, pool_size, default_reliable, std::move(epochs));
    keys.tx_key.wipe();
    keys.rx_key.wipe();
    return s;
}

KivSession::KivSession(Private, const SessionKeys& keys, const SocketAddr& peer, std::size_t pool_size,
                       bool default_reliable, std::shared_ptr<StreamEpochs> epochs)
    : peer_(peer),
      session_id_(keys.session_id),
      send_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      rx_cipher_(keys.rx_key, nonce_prefix_of(keys.session_id)),
      pool_(pool_size, keys.tx_key, keys.session_id, send_counter_),
      closed_purge_at_(kClosedPurgeFloor),
      last_activity_ns_(clock::unix_ns()),
      epochs_(std::move(epochs)),
      default_reliable_(default_reliable) {}

void KivSession::touch() noexcept { touch_at(clock::unix_ns()); }

Bytes KivSession::build_heartbeat() {
    HeaderFields f;
    f.flags = FLAG_HEARTBEAT;
    f.nonce_prefix = nonce_prefix_of(session_id_);
    f.session_id = session_id_;
    std::array<std::uint8_t, HEADER_SIZE + TAG_SIZE> pkt{};
    write_header(pkt.data(), f);  // counter 0 for now: it is not part of the associated data
    const AssociatedData ad = associated_data(std::span<const std::uint8_t, HEADER_SIZE>(pkt.data(), HEADER_SIZE));

    auto loan = pool_.get();
    auto ctr = loan.builder().cipher().encrypt_detached(ad, std::span<std::uint8_t>{},
                                                        std::span<std::uint8_t, TAG_SIZE>(pkt.data() + HEADER_SIZE,
                                                                                          TAG_SIZE));
    if (!ctr) {
        kiv::die(fmt::format("BUG: heartbeat AEAD encryption failed (session={:016x}): {}", session_id_,
                             ctr.error().display()));
    }
    put_u64(pkt.data() + hdr::PACKET_COUNTER, *ctr);
    return Bytes::copy_from(pkt.data(), pkt.size());
}

bool KivSession::verify_and_touch_heartbeat(const ParsedPacket& packet) {
    if (packet.payload.size() != TAG_SIZE) return false;
    const AssociatedData ad = associated_data(packet.header);
    const std::uint64_t ctr = packet.header.packet_counter();
    if (!rx_cipher_.check_rx_counter(ctr)) return false;
    if (!rx_cipher_.decrypt(ctr, ad, packet.payload.span())) return false;
    if (!rx_cipher_.update_rx_counter(ctr)) return false;
    touch();
    return true;
}

std::uint64_t KivSession::open_stream_full(std::uint64_t stream_id, bool reliable, std::uint8_t fairness_weight,
                                           std::uint32_t window_bytes) {
    // The epoch is taken only when the entry is made, under the entry's write lock.
    std::shared_ptr<StreamState> made;
    const Made note{*this, stream_id, made};
    return streams_.with_or_emplace(
        stream_id,
        [&](const std::shared_ptr<StreamState>& st) {
            counted_if_made(made);
            return st->epoch;
        },
        [&] {
            made = std::make_shared<StreamState>(reliable, fairness_weight, window_bytes, epochs_->take());
            return std::make_tuple(made);
        });
}

void KivSession::mark_activity(std::uint64_t stream_id, const StreamState& st) noexcept {
    std::lock_guard lk(activity_mu_);
    try {
        // Marks of streams gone are dropped once they would make the heap more than twice the
        // streams' number, so opens and closes below the limit do not grow it without end.
        if (activity_.size() >= 2 * stream_count() + kStaleMarkSlack) remark_all();
        activity_.push_back({st.last_activity_ns.load(std::memory_order_relaxed), stream_id, &st});
        std::push_heap(activity_.begin(), activity_.end(), Later{});
    } catch (const std::bad_alloc&) {
        activity_lost_ = true;
    }
}

void KivSession::remark_all() {
    activity_.clear();
    activity_lost_ = false;
    streams_.for_each([&](std::uint64_t id, const std::shared_ptr<StreamState>& st) {
        activity_.push_back({st->last_activity_ns.load(std::memory_order_relaxed), id, st.get()});
    });
    std::make_heap(activity_.begin(), activity_.end(), Later{});
}

void KivSession::trim_streams_to(std::size_t max_streams, std::uint64_t now_mono_ns) {
    if (stream_count() <= max_streams) return;
    std::lock_guard lk(activity_mu_);
    if (activity_lost_) remark_all();
    // Every live stream has a mark no later than its activity (stamps only move forward), so a
    // mark on top that is still exact belongs to the least recently active stream.
    while (stream_count() > max_streams && !activity_.empty()) {
        std::pop_heap(activity_.begin(), activity_.end(), Later{});
        const ActivityMark mark = activity_.back();
        activity_.pop_back();
        // Removed only while still exactly as marked. One used meanwhile goes back with its new
        // stamp, to be looked at again when that comes up; a mark of a stream gone (or replaced
        // under its id by one with a mark of its own) is dropped.
        std::optional<std::uint64_t> now_at;
        if (streams_.erase_key_if(mark.stream_id, detach_if(stream_count_, [&](const StreamState& st) {
                if (&st != mark.state) return false;
                now_at = st.last_activity_ns.load(std::memory_order_relaxed);
                return *now_at == mark.last_activity_ns;
            }))) {
            record_closed(mark.stream_id, now_mono_ns);
        } else if (now_at) {
            activity_.push_back({*now_at, mark.stream_id, mark.state});
            std::push_heap(activity_.begin(), activity_.end(), Later{});
        }
    }
    // Every removal adds a record; purging them all whenever the table has doubled keeps that
    // linear work to a constant share of the removals.
    if (recently_closed_.size() >= closed_purge_at_) {
        recently_closed_.retain([&](std::uint64_t, std::uint64_t closed_at) { return still_recent(closed_at, now_mono_ns); });
        closed_purge_at_ = std::max(kClosedPurgeFloor, 2 * recently_closed_.size());
    }
}

bool KivSession::close_stream(std::uint64_t stream_id) { return close_stream_at(stream_id, clock::mono_ns()); }

bool KivSession::close_stream_at(std::uint64_t stream_id, std::uint64_t now_mono_ns) {
    if (!streams_.erase_key_if(stream_id, detach_if(stream_count_, [](const StreamState&) { return true; })))
        return false;
    record_closed(stream_id, now_mono_ns);
    return true;
}

void KivSession::record_closed(std::uint64_t stream_id, std::uint64_t now_mono_ns) {
    recently_closed_.insert(stream_id, now_mono_ns);
}

TxCreditOutcome KivSession::try_acquire_tx_credit_inner(const std::shared_ptr<KivSession>& self,
                                                        std::uint64_t stream_id, bool check_epoch,
                                                        std::uint64_t expected_epoch, std::uint32_t bytes) {
    return try_acquire_tx_credit_at(self, stream_id, check_epoch, expected_epoch, bytes, clock::mono_ns(),
                                    clock::unix_ns());
}

TxCreditOutcome KivSession::try_acquire_tx_credit_at(const std::shared_ptr<KivSession>& self, std::uint64_t stream_id,
                                                     bool check_epoch, std::uint64_t expected_epoch,
                                                     std::uint32_t bytes, std::uint64_t now_mono,
                                                     std::uint64_t now) {
    using Kind = TxCreditOutcome::Kind;
    Kind kind = Kind::Gone;
    std::uint64_t seq = 0;
    std::uint64_t epoch = 0;
    std::shared_ptr<StreamState> stream;
    std::uint32_t charged = bytes;
    std::uint64_t at = 0;
    CreditPlace place;
    self->streams_.read(stream_id, [&](const std::shared_ptr<StreamState>& sp) {
        const StreamState& st = *sp;
        if (check_epoch && st.epoch != expected_epoch) return;
        const auto reserved = st.send.reserve(bytes, st.tx_window != 0 ? now_mono : 0);
        at = reserved.at;
        switch (reserved.kind) {
            case SendCredit::Reservation::Charged:
                kind = Kind::Granted;
                break;
            case SendCredit::Reservation::Refused:
                st.backpressure_events.fetch_add(1, std::memory_order_relaxed);
                kind = Kind::Backpressure;
                return;
            case SendCredit::Reservation::Probe:
                // Refused as well; what was charged is the probe the caller sends.
                st.backpressure_events.fetch_add(1, std::memory_order_relaxed);
                kind = Kind::Probe;
                charged = PROBE_BYTES;
                break;
        }
        st.last_activity_ns.store(now, std::memory_order_relaxed);
        seq = st.tx_seq.fetch_add(1, std::memory_order_relaxed);
        epoch = st.epoch;
        place = st.send.place(at, charged);
        stream = sp;
    });
    TxCreditOutcome out;
    out.kind = kind;
    if (kind == Kind::Granted || kind == Kind::Probe) {
        out.sequence = seq;
        out.guard.emplace(std::move(stream), stream_id, epoch, charged, at);
        out.place = place;
    }
    return out;
}

void KivSession::evict_idle_streams(std::chrono::nanoseconds idle_timeout, std::size_t max_streams) {
    const std::uint64_t t = idle_timeout.count() < 0 ? 0 : static_cast<std::uint64_t>(idle_timeout.count());
    evict_idle_streams_at(t, max_streams, clock::unix_ns(), clock::mono_ns());
}

void KivSession::evict_idle_streams_at(std::uint64_t idle_timeout_ns, std::size_t max_streams,
                                       std::uint64_t now_unix_ns, std::uint64_t now_mono_ns,
                                       const std::function<void()>& after_scan) {
    auto idle = [&](const StreamState& st) {
        const std::uint64_t last = st.last_activity_ns.load(std::memory_order_relaxed);
        const std::uint64_t age = now_unix_ns > last ? now_unix_ns - last : 0;
        return age > idle_timeout_ns;
    };
    std::vector<std::uint64_t> victims;
    streams_.for_each([&](std::uint64_t id, const std::shared_ptr<StreamState>& st) {
        if (idle(*st)) victims.push_back(id);
    });
    if (after_scan) after_scan();
    // Looked at again under the write lock: a stream used since the scan stays.
    for (std::uint64_t id : victims) {
        if (streams_.erase_key_if(id, detach_if(stream_count_, idle))) record_closed(id, now_mono_ns);
    }

    while (stream_count() > max_streams) {
        std::optional<std::uint64_t> oldest;
        std::uint64_t oldest_at = 0;
        streams_.for_each([&](std::uint64_t id, const std::shared_ptr<StreamState>& st) {
            const std::uint64_t last = st->last_activity_ns.load(std::memory_order_relaxed);
            if (!oldest || last < oldest_at) {
                oldest = id;
                oldest_at = last;
            }
        });
        if (!oldest) break;
        const bool removed = streams_.erase_key_if(*oldest, detach_if(stream_count_, [&](const StreamState& st) {
            return st.last_activity_ns.load(std::memory_order_relaxed) == oldest_at;
        }));
        if (removed) record_closed(*oldest, now_mono_ns);
    }

    recently_closed_.retain([&](std::uint64_t, std::uint64_t closed_at) { return still_recent(closed_at, now_mono_ns); });
}

bool KivSession::grant_blocked_by_recent_close(std::uint64_t stream_id) {
    return grant_blocked_by_recent_close_at(stream_id, clock::mono_ns());
}

bool KivSession::grant_blocked_by_recent_close_at(std::uint64_t stream_id, std::uint64_t now_mono_ns) {
    bool blocked = false;
    recently_closed_.erase_key_if(stream_id, [&](std::uint64_t closed_at) {
        blocked = still_recent(closed_at, now_mono_ns);
        return !blocked;
    });
    return blocked;
}

}  // namespace kiv::transport
