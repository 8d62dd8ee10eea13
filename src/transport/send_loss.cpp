#include "transport/send_loss.hpp"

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

}  // namespace

// ---- CreditBooks ----

std::uint64_t CreditBooks::granted() const noexcept {
    std::lock_guard lk(mu_);
    return granted_;
}

std::uint64_t CreditBooks::in_flight() const noexcept {
    // The mark first: C only grows, so a later C can only show more in flight, never less.
    const std::uint64_t m = mark_.load(acq);
    const std::uint64_t c = charged();
    return c > m ? c - m : 0;
}

std::optional<std::uint64_t> CreditBooks::try_charge(std::uint64_t bytes, std::uint64_t window) noexcept {
    std::uint64_t c = charged();
    for (;;) {
        const std::uint64_t m = mark_.load(acq);
        const std::uint64_t flight = c > m ? c - m : 0;
        if (flight > window || bytes > window - flight) return std::nullopt;
        if (charged_.compare_exchange_weak(c, c + bytes, std::memory_order_acq_rel, acq)) return c;
    }
}

std::optional<std::uint64_t> CreditBooks::charge_probe() noexcept {
    std::lock_guard lk(mu_);
    std::uint64_t c = charged();
    for (;;) {
        // Everything charged up to c has been sent; the exchange fails if anything was charged since.
        if (sent_.load(acq) != c) return std::nullopt;
        if (charged_.compare_exchange_weak(c, c + PROBE_BYTES, std::memory_order_acq_rel, acq)) break;
    }
    if (kept_ == probes_.size()) {
        // Full: probes the receiver has surely passed make room (the slot of one whose answer was
        // never seen would otherwise stay taken until the next proof).
        if (const auto at = position_of(granted_)) drop_probes_before(*at);
    }
    if (kept_ < probes_.size()) {
        probes_[kept_] = c;
        after_[kept_] = 0;
        ++kept_;
    }
    return c;
}

void CreditBooks::mark_sent(std::uint64_t bytes) noexcept { sent_.fetch_add(bytes, std::memory_order_acq_rel); }

void CreditBooks::refund(std::uint64_t at, std::uint64_t bytes) noexcept {
    std::lock_guard lk(mu_);
    sent_.fetch_add(bytes, std::memory_order_acq_rel);
    // A probe that never left is not kept: no answer will come for it.
    for (std::size_t i = 0; i < kept_; ++i) {
        if (probes_[i] != at) continue;
        for (std::size_t j = i + 1; j < kept_; ++j) {
            probes_[j - 1] = probes_[j];
            after_[j - 1] = after_[j];
        }
        --kept_;
        break;
    }
    // Before the anchor, every byte is accounted for already: counted, or lost in the anchor.
    if (at < anchor_pos_) return;
    holes_ += bytes;
    lost_.fetch_add(bytes, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < kept_ && probes_[i] < at; ++i) after_[i] += bytes;
    publish_mark();
}

void CreditBooks::write_off() noexcept {
    std::lock_guard lk(mu_);
    const std::uint64_t c = charged();
    const std::uint64_t m = mark_.load(acq);
    if (c <= m) return;
    holes_ += c - m;
    lost_.fetch_add(c - m, std::memory_order_acq_rel);
    publish_mark();
}

std::optional<std::uint64_t> CreditBooks::position_of(std::uint64_t total) const noexcept {
    if (total < anchor_total_) return std::nullopt;
    return saturating_add(anchor_pos_, total - anchor_total_);
}

void CreditBooks::publish_mark() noexcept {
    // granted_ >= anchor_total_ always: an anchor sets G to the total with its probe.
    const std::uint64_t m = saturating_add(*position_of(granted_), holes_);
    mark_.store(std::min(m, charged()), std::memory_order_release);
}

void CreditBooks::drop_probes_before(std::uint64_t position) noexcept {
    std::size_t drop = 0;
    while (drop < kept_ && probes_[drop] < position) ++drop;
    if (drop == 0) return;
    for (std::size_t j = drop; j < kept_; ++j) {
        probes_[j - drop] = probes_[j];
        after_[j - drop] = after_[j];
    }
    kept_ -= drop;
}

void CreditBooks::anchor_at(std::size_t i, std::uint64_t before) noexcept {
    anchor_pos_ = probes_[i];
    anchor_total_ = before;
    granted_ = before + PROBE_BYTES;
    holes_ = after_[i];  // refunds charged after the probe; those before it are behind the anchor
    drop_probes_before(probes_[i] + 1);
}

bool CreditBooks::on_answer(std::uint64_t before) noexcept {
    if (kept_ == 0) return false;
    const std::uint64_t c = charged();
    // In step, and the answer follows the last total counted: where `before` puts the receiver is
    // a bound below the probe it took, and kept probes before that bound were taken earlier.
    if (in_step_.load(rel) && before >= anchor_total_ && before + PROBE_BYTES > granted_) {
        const std::uint64_t bound = *position_of(before);
        if (bound < c) {
            drop_probes_before(bound);
            if (kept_ == 0) return false;
            // What the receiver did not count before the probe never arrived: the bytes from the bound
            // to the probe, less the refunded ones among them (already counted as lost).
            const std::uint64_t gap = probes_[0] - bound;
            const std::uint64_t refunded = holes_ > after_[0] ? holes_ - after_[0] : 0;
            const std::uint64_t proven = gap > refunded ? gap - refunded : 0;
            lost_.fetch_add(proven, std::memory_order_acq_rel);
            unconfirmed_ += proven;
            anchor_at(0, before);
            return true;
        }
    }
    // The receiver counts from 0 again (below the anchor), the books are out of step, or the answer
    // stands past what was charged: the receiver took one of the kept probes, and the earliest is
    // never after it. What it counted meanwhile says nothing about what was lost in our count.
    anchor_at(0, before);
    unconfirmed_ = 0;
    in_step_.store(true, std::memory_order_release);
    return true;
}

CreditBooks::Answer CreditBooks::on_total(std::uint64_t total) noexcept {
    std::lock_guard lk(mu_);
    const std::uint64_t before = mark();
    const std::uint64_t last = std::exchange(last_total_, total);
    Answer a;
    if (total > last && total - last == PROBE_BYTES && on_answer(last)) {
        a.proof = true;
    } else if (in_step_.load(rel) && total > granted_ && total >= anchor_total_) {
        const std::uint64_t at = *position_of(total);
        const std::uint64_t c = charged();
        if (at > c && at - c > unconfirmed_) {
            // More than was charged, beyond what a proof counted lost and may still come (I5).
            in_step_.store(false, std::memory_order_release);
            a.out_of_step = true;
        } else {
            granted_ = total;
            if (saturating_add(at, holes_) > c) {
                // Bytes counted as lost were counted by the receiver after all: refunded ones first,
                // then those a proof counted, which moves the anchor's total by as much.
                std::uint64_t excess = saturating_add(at, holes_) - c;
                const std::uint64_t from_holes = std::min(excess, holes_);
                holes_ -= from_holes;
                excess -= from_holes;
                anchor_total_ += excess;
                unconfirmed_ -= excess;
                const std::uint64_t lost = lost_.load(rel);
                lost_.store(lost > from_holes + excess ? lost - from_holes - excess : 0, std::memory_order_release);
            }
        }
    }
    publish_mark();
    a.mark = mark();
    a.moved = a.mark > before;
    return a;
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
    // Out of step, nothing moves until a probe is answered: the first goes at once.
    if (k == 0 && !books_.in_step()) return 0;
    const std::uint64_t timeout = loss_timeout_ns();
    const std::uint64_t due =
        k == 0 ? saturating_add(waiting_since_ns_.load(acq), timeout)
               : saturating_add(last_probe_ns_.load(acq), std::min((timeout / 2) << (k - 1), ns(LOSS_TIMEOUT_CAP)));
    return now >= due ? 0 : due - now;
}

SendCredit::Reserved SendCredit::reserve(std::uint32_t bytes, std::uint64_t now) noexcept {
    if (window_ == 0) return {Reservation::Charged, 0};
    if (last_attempt_ns_.load(rel) != now) last_attempt_ns_.store(now, rel);
    if (const auto before = books_.try_charge(bytes, window_)) {
        note_charge(*before, bytes, now);
        return {Reservation::Charged, *before};
    }
    if (const auto at = claim_probe(now)) return {Reservation::Probe, *at};
    return {Reservation::Refused, 0};
}

std::optional<std::uint64_t> SendCredit::reserve_idle_probe(std::uint64_t now) noexcept {
    if (window_ == 0 || probes_.load(rel) >= IDLE_PROBES) return std::nullopt;
    const std::uint64_t last = last_attempt_ns_.load(rel);
    if (now > last && now - last < loss_timeout_ns()) return std::nullopt;  // a sender is about: it probes itself
    return claim_probe(now);
}

std::optional<std::uint64_t> SendCredit::claim_probe(std::uint64_t now) noexcept {
    const auto due = probe_due_in_ns(now);
    if (!due || *due > 0) return std::nullopt;
    // One probe per turn, whoever gets here first; the others see the turn taken.
    std::unique_lock lk(probe_mu_, std::try_to_lock);
    if (!lk) return std::nullopt;
    if (last_probe_ns_.load(acq) == now) return std::nullopt;
    const auto again = probe_due_in_ns(now);
    if (!again || *again > 0) return std::nullopt;
    const auto at = books_.charge_probe();  // none while a packet charged earlier is still on its way out
    if (!at) return std::nullopt;
    last_probe_ns_.store(now, std::memory_order_release);
    probes_.fetch_add(1, rel);
    return at;
}

void SendCredit::mark_sent(std::uint32_t bytes) noexcept {
    if (window_ != 0) books_.mark_sent(bytes);
}

void SendCredit::refund(std::uint64_t at, std::uint32_t bytes) noexcept {
    if (window_ == 0) return;
    books_.refund(at, bytes);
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
    if (answer.out_of_step) {
        // A probe is due at once: wake a sender waiting for credit so that it sends it.
        probes_.store(0, rel);
        returned.notify_all();
    }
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
