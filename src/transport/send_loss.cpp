#include "transport/send_loss.hpp"

#include <algorithm>
#include <limits>

#include "transport/stream_state.hpp"

namespace kiv::transport {
namespace {

constexpr std::uint64_t ns(std::chrono::nanoseconds d) noexcept { return static_cast<std::uint64_t>(d.count()); }
constexpr std::uint32_t kMaxDoublings = 16;  // far past the cap from any base

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Adds to the credit, never above the window (a refund may have left it above: then unchanged),
// and wakes the senders waiting for credit.
void return_credit(const StreamState& s, std::uint64_t delta) noexcept {
    delta = std::min<std::uint64_t>(delta, std::numeric_limits<std::uint32_t>::max());
    std::uint32_t credit = s.tx_credit.load(std::memory_order_relaxed);
    std::uint32_t raised = 0;
    do {
        raised = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{credit} + delta, s.tx_window));
        raised = std::max(raised, credit);
    } while (!s.tx_credit.compare_exchange_weak(credit, raised, std::memory_order_acq_rel, std::memory_order_relaxed));
    s.credit_returned.notify_all();
}

// a * k, clamped to the loss timeout's range.
std::uint64_t within_bounds(std::uint64_t a, std::uint64_t k) noexcept {
    return std::clamp(a > ns(LOSS_TIMEOUT_CAP) ? ns(LOSS_TIMEOUT_CAP) : a * k, ns(LOSS_TIMEOUT_FLOOR),
                      ns(LOSS_TIMEOUT_CAP));
}

// Moves a smoothed estimate a quarter of the way to the sample (the first sample is taken as is).
std::uint64_t smoothed(std::uint64_t est, std::uint64_t sample) noexcept {
    return est == 0 ? sample : sample >= est ? est + (sample - est) / 4 : est - (est - sample) / 4;
}

}  // namespace

std::uint64_t loss_timeout_ns(const StreamState& s) noexcept {
    const SendLoss& l = s.send_loss;
    const std::uint64_t rtt = l.rtt_ns.load(std::memory_order_relaxed);
    const std::uint64_t pace = l.pace_ns.load(std::memory_order_relaxed);
    const std::uint64_t base = rtt == 0 && pace == 0
                                   ? ns(LOSS_TIMEOUT_INITIAL)
                                   : std::max(within_bounds(rtt, LOSS_TIMEOUT_RTTS), within_bounds(pace, LOSS_TIMEOUT_PACES));
    const std::uint32_t doublings = std::min(l.doublings.load(std::memory_order_relaxed), kMaxDoublings);
    const std::uint64_t from = doublings == 0 ? base : std::max(base, ns(PROBE_TIMEOUT_BASE));
    return std::min(from << doublings, ns(LOSS_TIMEOUT_CAP));
}

std::optional<std::uint64_t> write_off_due_in_ns(const StreamState& s, std::uint64_t now) noexcept {
    if (s.tx_window == 0) return std::nullopt;
    if (s.bytes_reserved.load(std::memory_order_acquire) <= s.bytes_acknowledged.load(std::memory_order_acquire))
        return std::nullopt;
    const std::uint64_t due = saturating_add(s.send_loss.waiting_since_ns.load(std::memory_order_acquire), loss_timeout_ns(s));
    return now >= due ? 0 : due - now;
}

std::uint64_t write_off_lost_credit(const StreamState& s, std::uint64_t now) noexcept {
    const auto due = write_off_due_in_ns(s, now);
    if (!due || *due > 0) return 0;
    SendLoss& l = s.send_loss;
    const bool held_up = s.tx_credit.load(std::memory_order_relaxed) < l.packet_bytes.load(std::memory_order_relaxed);
    const std::uint64_t attempted = l.attempted_at_ns.load(std::memory_order_relaxed);
    if (!held_up && now - std::min(now, attempted) < loss_timeout_ns(s)) return 0;  // its sender still has credit
    std::uint64_t mark = s.bytes_acknowledged.load(std::memory_order_acquire);
    const std::uint64_t charged = s.bytes_reserved.load(std::memory_order_acquire);
    if (charged <= mark) return 0;
    std::uint64_t lost = charged - mark;
    if (l.doublings.load(std::memory_order_relaxed) > 0) {
        // Nothing came back since the last write-off: a probe, one packet's worth at most.
        const std::uint32_t credit = s.tx_credit.load(std::memory_order_relaxed);
        const std::uint32_t packet = l.packet_bytes.load(std::memory_order_relaxed);
        lost = std::min<std::uint64_t>(lost, packet > credit ? packet - credit : 0);
    }
    // A grant or another write-off that moved the mark first has settled the matter.
    if (!s.bytes_acknowledged.compare_exchange_strong(mark, mark + lost, std::memory_order_acq_rel)) return 0;
    if (lost > 0) {
        l.written_off.fetch_add(lost, std::memory_order_acq_rel);
        return_credit(s, lost);
    }
    l.waiting_since_ns.store(now, std::memory_order_release);
    l.written_off_at_ns.store(now, std::memory_order_relaxed);
    const std::uint32_t doublings = l.doublings.load(std::memory_order_relaxed);
    if (doublings == 0) {
        l.stall_from_ns.store(l.grant_wait_since_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
        l.episode_written_off.store(lost, std::memory_order_relaxed);
        l.episode_returned.store(0, std::memory_order_relaxed);
    } else {
        l.episode_written_off.fetch_add(lost, std::memory_order_relaxed);
    }
    if (doublings < kMaxDoublings) l.doublings.fetch_add(1, std::memory_order_relaxed);
    l.probing.store(false, std::memory_order_release);  // a timed packet may be among the lost
    return lost;
}

void note_tx_attempt(const StreamState& s, std::uint32_t bytes, std::uint64_t now) noexcept {
    SendLoss& l = s.send_loss;
    // The size is written only when it changes: senders of equal packets leave it alone.
    if (l.packet_bytes.load(std::memory_order_relaxed) != bytes) l.packet_bytes.store(bytes, std::memory_order_relaxed);
    l.attempted_at_ns.store(now, std::memory_order_relaxed);
}

void note_tx_charge(const StreamState& s, std::uint64_t charged_before, std::uint32_t bytes, std::uint64_t now) noexcept {
    SendLoss& l = s.send_loss;
    // Only a packet with nothing outstanding ahead of it is timed: behind lost bytes its grant
    // would seem late by however long the bytes after it take to cover them.
    if (charged_before > s.bytes_acknowledged.load(std::memory_order_acquire)) return;
    l.waiting_since_ns.store(now, std::memory_order_release);
    l.grant_wait_since_ns.store(now, std::memory_order_relaxed);
    if (l.probing.load(std::memory_order_acquire)) return;
    std::unique_lock lk(l.probe_mu, std::try_to_lock);
    if (!lk || l.probing.load(std::memory_order_acquire)) return;
    l.probe_charged = charged_before + bytes;
    l.probe_at_ns = now;
    l.probing.store(true, std::memory_order_release);
}

namespace {

// A grant returned credit at `now`: how long bytes waited for it (see the top of the header). Grants
// are applied by one task at a time, so the estimate needs no read-modify-write.
void note_pace(const StreamState& s, SendLoss& l, bool after_write_off, std::uint64_t now) noexcept {
    constexpr auto r = std::memory_order_relaxed;
    const std::uint64_t since = l.grant_wait_since_ns.exchange(now, r);
    const std::uint64_t refused = s.backpressure_events.load(r);
    const bool blocked = refused != l.refused_at_grant.exchange(refused, r);
    const std::uint64_t rtt = l.rtt_ns.load(r);
    const auto elapsed = [now](std::uint64_t from) { return now > from ? now - from : 0; };
    std::uint64_t waited = 0;
    if (after_write_off) {
        if (!blocked || elapsed(l.written_off_at_ns.load(r)) <= 2 * rtt) return;
        waited = elapsed(l.stall_from_ns.load(r));
    } else {
        if (since == 0) return;  // nothing was outstanding
        waited = elapsed(since);
    }
    if (waited < rtt / 2) return;  // the same burst
    l.pace_ns.store(smoothed(l.pace_ns.load(r), std::max<std::uint64_t>(waited, 1)), r);
}

}  // namespace

void acknowledge_consumed(const StreamState& s, std::uint64_t consumed, std::uint64_t now) noexcept {
    if (s.tx_window == 0) return;
    SendLoss& l = s.send_loss;
    const std::uint64_t charged = s.bytes_reserved.load(std::memory_order_acquire);
    // A total that with the offset passes the charge shows bytes written off that were only held
    // up: the offset shrinks to what can still be lost.
    std::uint64_t off = l.written_off.load(std::memory_order_acquire);
    while (off > 0 && saturating_add(consumed, off) > charged) {
        const std::uint64_t lower = charged > consumed ? charged - consumed : 0;
        if (l.written_off.compare_exchange_weak(off, lower, std::memory_order_acq_rel)) {
            off = lower;
            break;
        }
    }
    // A peer can only acknowledge what was sent: the mark never passes the bytes charged.
    const std::uint64_t target = std::min(charged, saturating_add(consumed, off));
    std::uint64_t mark = s.bytes_acknowledged.load(std::memory_order_acquire);
    do {
        if (mark >= target) return;  // an older grant, or a newer one or a write-off got here first
    } while (!s.bytes_acknowledged.compare_exchange_weak(mark, target, std::memory_order_acq_rel,
                                                         std::memory_order_acquire));
    return_credit(s, target - mark);
    l.waiting_since_ns.store(now, std::memory_order_release);
    // After write-offs, the receiver is taking again once grants have returned as much as they
    // wrote off: until then the grants may all be late ones, for bytes written off already.
    const bool after_write_off = l.doublings.load(std::memory_order_relaxed) > 0;
    if (after_write_off && l.episode_returned.fetch_add(target - mark, std::memory_order_relaxed) + (target - mark) <
                               l.episode_written_off.load(std::memory_order_relaxed)) {
        return;
    }
    l.doublings.store(0, std::memory_order_relaxed);
    note_pace(s, l, after_write_off, now);

    if (!l.probing.load(std::memory_order_acquire)) return;
    std::lock_guard lk(l.probe_mu);
    if (!l.probing.load(std::memory_order_relaxed) || target < l.probe_charged) return;
    const std::uint64_t sample = std::max<std::uint64_t>(now > l.probe_at_ns ? now - l.probe_at_ns : 0, 1);
    l.rtt_ns.store(smoothed(l.rtt_ns.load(std::memory_order_relaxed), sample), std::memory_order_relaxed);
    l.probing.store(false, std::memory_order_release);
}

}  // namespace kiv::transport
