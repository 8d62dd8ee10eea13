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

}  // namespace

std::uint64_t loss_timeout_ns(const StreamState& s) noexcept {
    const SendLoss& l = s.send_loss;
    const std::uint64_t rtt = l.rtt_ns.load(std::memory_order_relaxed);
    const std::uint64_t base =
        rtt == 0 ? ns(LOSS_TIMEOUT_INITIAL)
                 : std::clamp(rtt > ns(LOSS_TIMEOUT_CAP) ? ns(LOSS_TIMEOUT_CAP) : rtt * LOSS_TIMEOUT_RTTS,
                              ns(LOSS_TIMEOUT_FLOOR), ns(LOSS_TIMEOUT_CAP));
    const std::uint32_t doublings = std::min(l.doublings.load(std::memory_order_relaxed), kMaxDoublings);
    return std::min(base << doublings, ns(LOSS_TIMEOUT_CAP));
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
    std::uint64_t mark = s.bytes_acknowledged.load(std::memory_order_acquire);
    const std::uint64_t charged = s.bytes_reserved.load(std::memory_order_acquire);
    if (charged <= mark) return 0;
    // A grant or another write-off that moved the mark first has settled the matter.
    if (!s.bytes_acknowledged.compare_exchange_strong(mark, charged, std::memory_order_acq_rel)) return 0;
    const std::uint64_t lost = charged - mark;
    l.written_off.fetch_add(lost, std::memory_order_acq_rel);
    return_credit(s, lost);
    l.waiting_since_ns.store(now, std::memory_order_release);
    if (l.doublings.load(std::memory_order_relaxed) < kMaxDoublings) l.doublings.fetch_add(1, std::memory_order_relaxed);
    l.probing.store(false, std::memory_order_release);  // a timed packet may be among the lost
    return lost;
}

void note_tx_charge(const StreamState& s, std::uint64_t charged_before, std::uint32_t bytes, std::uint64_t now) noexcept {
    SendLoss& l = s.send_loss;
    // Only a packet with nothing outstanding ahead of it is timed: behind lost bytes its grant
    // would seem late by however long the bytes after it take to cover them.
    if (charged_before > s.bytes_acknowledged.load(std::memory_order_acquire)) return;
    l.waiting_since_ns.store(now, std::memory_order_release);
    if (l.probing.load(std::memory_order_acquire)) return;
    std::unique_lock lk(l.probe_mu, std::try_to_lock);
    if (!lk || l.probing.load(std::memory_order_acquire)) return;
    l.probe_charged = charged_before + bytes;
    l.probe_at_ns = now;
    l.probing.store(true, std::memory_order_release);
}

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
    l.doublings.store(0, std::memory_order_relaxed);

    if (!l.probing.load(std::memory_order_acquire)) return;
    std::lock_guard lk(l.probe_mu);
    if (!l.probing.load(std::memory_order_relaxed) || target < l.probe_charged) return;
    const std::uint64_t sample = std::max<std::uint64_t>(now > l.probe_at_ns ? now - l.probe_at_ns : 0, 1);
    const std::uint64_t rtt = l.rtt_ns.load(std::memory_order_relaxed);
    l.rtt_ns.store(rtt == 0 ? sample : sample >= rtt ? rtt + (sample - rtt) / 4 : rtt - (rtt - sample) / 4,
                   std::memory_order_relaxed);
    l.probing.store(false, std::memory_order_release);
}

}  // namespace kiv::transport
