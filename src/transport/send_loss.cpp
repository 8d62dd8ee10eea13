#include "transport/send_loss.hpp"

#include <algorithm>
#include <limits>

#include "transport/packet.hpp"

namespace kiv::transport {
namespace {

static_assert(PROBE_BYTES == HEADER_SIZE + TAG_SIZE);

constexpr std::uint64_t ns(std::chrono::nanoseconds d) noexcept { return static_cast<std::uint64_t>(d.count()); }
constexpr std::uint32_t kMaxDoublings = 16;  // far past the cap from any base
constexpr auto acq = std::memory_order_acquire;
constexpr auto rel = std::memory_order_relaxed;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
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

// Raises `a` to at least `v`.
void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
    std::uint64_t cur = a.load(acq);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel, acq)) {
    }
}

}  // namespace

// ---- CreditBooks ----

std::uint64_t CreditBooks::mark_within(std::uint64_t charged) const noexcept {
    // L before G: every writer that changes both writes G first (a proof raises it, a count that
    // started again lowers it), so a reader between the two sees less, never more.
    const std::uint64_t l = lost();
    return std::min(charged, saturating_add(granted(), l));
}

std::uint64_t CreditBooks::in_flight() const noexcept {
    const std::uint64_t c = charged();
    return c - mark_within(c);
}

std::optional<std::uint64_t> CreditBooks::try_charge(std::uint64_t bytes, std::uint64_t window) noexcept {
    std::uint64_t c = charged();
    for (;;) {
        const std::uint64_t flight = c - mark_within(c);
        if (flight > window || bytes > window - flight) return std::nullopt;
        if (charged_.compare_exchange_weak(c, c + bytes, std::memory_order_acq_rel, acq)) return c;
    }
}

std::uint64_t CreditBooks::charge_probe() noexcept {
    std::lock_guard lk(probes_mu_);
    const std::uint64_t at = charged_.fetch_add(PROBE_BYTES, std::memory_order_acq_rel);
    if (kept_ < probes_.size()) probes_[kept_++] = at;
    return at;
}

void CreditBooks::refund(std::uint64_t bytes) noexcept {
    lost_.fetch_add(bytes, std::memory_order_acq_rel);
    lower_lost_to_fit();
}

void CreditBooks::lower_lost_to_fit() noexcept {
    // G + L above C: bytes counted as lost were counted by the receiver after all (I1).
    std::uint64_t l = lost();
    for (;;) {
        const std::uint64_t c = charged();
        const std::uint64_t g = granted();
        if (saturating_add(g, l) <= c) return;
        const std::uint64_t fit = c > g ? c - g : 0;
        if (lost_.compare_exchange_weak(l, fit, std::memory_order_acq_rel, acq)) return;
    }
}

std::optional<std::uint64_t> CreditBooks::earliest_probe_ahead_of(std::uint64_t mark) noexcept {
    std::size_t drop = 0;
    while (drop < kept_ && saturating_add(probes_[drop], PROBE_BYTES) <= mark) ++drop;
    std::copy(probes_.begin() + static_cast<std::ptrdiff_t>(drop), probes_.begin() + static_cast<std::ptrdiff_t>(kept_),
              probes_.begin());
    kept_ -= drop;
    if (kept_ == 0) return std::nullopt;
    return probes_[0];
}

CreditBooks::Answer CreditBooks::on_total(std::uint64_t total) noexcept {
    const std::uint64_t before = mark();
    const std::uint64_t last = last_total_.exchange(total, std::memory_order_acq_rel);
    std::uint64_t prev = granted();
    while (total > prev && !granted_.compare_exchange_weak(prev, total, std::memory_order_acq_rel, acq)) {
    }
    if (total <= prev) {
        // Not above G: a grant overtaken on the way, or the answer to a probe on a count the
        // receiver started again. Only the second moves anything.
        if (total == prev || last >= total || total - last != PROBE_BYTES) return {false, false, before};
        std::lock_guard lk(probes_mu_);
        const auto probe = earliest_probe_ahead_of(before);
        if (!probe || *probe < last) return {false, false, before};
        granted_.store(total, std::memory_order_release);
        lost_.store(*probe - last, std::memory_order_release);
        kept_ = 0;
        lower_lost_to_fit();
        const std::uint64_t after = mark();
        return {after > before, after > before, after};
    }

    bool proof = false;
    if (total - prev == PROBE_BYTES) {
        std::lock_guard lk(probes_mu_);
        // Probes behind the mark as it was before this total were accounted for already; the one
        // this total counts was not. The host took a probe and nothing else: what it counted
        // before the probe is prev.
        const auto probe = earliest_probe_ahead_of(before);
        if (probe && *probe > prev) {
            const std::uint64_t l = lost();
            raise_to(lost_, *probe - prev);
            proof = lost() > l;
        }
        // The probe taken and every one before it have left the receiver's queue; which of those
        // kept it was is not known, and one whose answer went unseen would otherwise stand in for
        // every later proof. Probes sent since come back as kept by the next probe.
        kept_ = 0;
    }
    lower_lost_to_fit();
    const std::uint64_t after = mark();
    return {after > before, proof && after > before, after};
}

// ---- SendCredit ----

std::uint32_t SendCredit::credit() const noexcept {
    if (window_ == 0) return 0;
    const std::uint64_t flight = books_.in_flight();
    return flight >= window_ ? 0 : static_cast<std::uint32_t>(window_ - flight);
}

std::uint64_t SendCredit::loss_timeout_ns() const noexcept {
    const std::uint64_t rtt = rtt_ns_.load(rel);
    const std::uint64_t pace = pace_ns_.load(rel);
    if (rtt == 0 && pace == 0) return ns(LOSS_TIMEOUT_INITIAL);
    return std::max(within_bounds(rtt, LOSS_TIMEOUT_RTTS), within_bounds(pace, LOSS_TIMEOUT_PACES));
}

std::optional<std::uint64_t> SendCredit::probe_due_in_ns(std::uint64_t now) const noexcept {
    if (window_ == 0 || books_.in_flight() == 0) return std::nullopt;
    const std::uint32_t k = std::min(probes_.load(rel), kMaxDoublings);
    const std::uint64_t timeout = loss_timeout_ns();
    const std::uint64_t due =
        k == 0 ? saturating_add(waiting_since_ns_.load(acq), timeout)
               : saturating_add(last_probe_ns_.load(acq), std::min((timeout / 2) << (k - 1), ns(LOSS_TIMEOUT_CAP)));
    return now >= due ? 0 : due - now;
}

SendCredit::Reservation SendCredit::reserve(std::uint32_t bytes, std::uint64_t now) noexcept {
    if (window_ == 0) return Reservation::Charged;
    if (last_attempt_ns_.load(rel) != now) last_attempt_ns_.store(now, rel);
    if (const auto before = books_.try_charge(bytes, window_)) {
        note_charge(*before, bytes, now);
        return Reservation::Charged;
    }
    return claim_probe(now) ? Reservation::Probe : Reservation::Refused;
}

bool SendCredit::reserve_idle_probe(std::uint64_t now) noexcept {
    if (window_ == 0 || probes_.load(rel) >= IDLE_PROBES) return false;
    const std::uint64_t last = last_attempt_ns_.load(rel);
    if (now > last && now - last < loss_timeout_ns()) return false;  // a sender is about: it probes itself
    return claim_probe(now);
}

bool SendCredit::claim_probe(std::uint64_t now) noexcept {
    const auto due = probe_due_in_ns(now);
    if (!due || *due > 0) return false;
    // One probe per turn, whoever gets here first.
    std::uint64_t last = last_probe_ns_.load(acq);
    if (last == now || !last_probe_ns_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return false;
    probes_.fetch_add(1, rel);
    (void)books_.charge_probe();
    return true;
}

void SendCredit::refund(std::uint32_t bytes) noexcept {
    if (window_ == 0) return;
    books_.refund(bytes);
    returned.notify_all();
}

void SendCredit::note_charge(std::uint64_t charged_before, std::uint32_t bytes, std::uint64_t now) noexcept {
    // Only a packet with nothing in flight ahead of it starts a wait and is timed: behind lost
    // bytes its grant would seem late by however long the bytes after it take to cover them.
    if (charged_before > books_.mark()) return;
    waiting_since_ns_.store(now, std::memory_order_release);
    if (timing_.load(acq)) return;
    std::unique_lock lk(timing_mu_, std::try_to_lock);
    if (!lk || timing_.load(acq)) return;
    timed_to_ = charged_before + bytes;
    timed_at_ = now;
    timing_.store(true, std::memory_order_release);
}

void SendCredit::on_grant(std::uint64_t total, std::uint64_t now) noexcept {
    if (window_ == 0) return;
    const auto answer = books_.on_total(total);
    if (!answer.moved) return;
    note_move(answer, now);
    returned.notify_all();
}

void SendCredit::note_move(const CreditBooks::Answer& answer, std::uint64_t now) noexcept {
    const std::uint64_t since = waiting_since_ns_.exchange(now, std::memory_order_acq_rel);
    probes_.store(0, rel);
    const std::uint64_t rtt = rtt_ns_.load(rel);
    if (answer.proof) {
        // The timed packet may be among the lost.
        timing_.store(false, std::memory_order_release);
        return;
    }
    // Grants are applied by one task at a time, so the estimates need no read-modify-write.
    if (since != 0 && now > since && now - since >= rtt / 2) pace_ns_.store(smoothed(pace_ns_.load(rel), now - since), rel);
    if (!timing_.load(acq)) return;
    std::lock_guard lk(timing_mu_);
    if (!timing_.load(rel) || answer.mark < timed_to_) return;
    rtt_ns_.store(smoothed(rtt, std::max<std::uint64_t>(now > timed_at_ ? now - timed_at_ : 0, 1)), rel);
    timing_.store(false, std::memory_order_release);
}

}  // namespace kiv::transport
