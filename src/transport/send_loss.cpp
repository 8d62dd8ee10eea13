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

// ---- ProbeRecord ----

void ProbeRecord::add(std::uint64_t at) noexcept {
    // Once one is not kept, none after it is until all are passed: a probe kept after one that is
    // not would stand in for it, later than it.
    if (!unkept_first_ && count_ < KEPT) {
        kept_[count_++] = Found{at, 0};
        return;
    }
    if (!unkept_first_) unkept_first_ = at;
    unkept_last_ = at;
}

void ProbeRecord::erase(std::size_t from, std::size_t n) noexcept {
    if (n == 0) return;
    std::copy(kept_.begin() + static_cast<std::ptrdiff_t>(from + n), kept_.begin() + static_cast<std::ptrdiff_t>(count_),
              kept_.begin() + static_cast<std::ptrdiff_t>(from));
    count_ -= n;
}

void ProbeRecord::passed(std::uint64_t position) noexcept {
    std::size_t drop = 0;
    while (drop < count_ && kept_[drop].at < position) ++drop;
    erase(0, drop);
    if (!unkept_first_) return;
    if (position > unkept_last_) {
        unkept_first_.reset();
    } else if (position > *unkept_first_) {
        unkept_first_ = position;  // those left are at or past it
    }
}

void ProbeRecord::refunded(std::uint64_t at, std::uint64_t bytes) noexcept {
    std::size_t i = 0;
    for (; i < count_ && kept_[i].at < at; ++i) kept_[i].after += bytes;
    if (i < count_ && kept_[i].at == at) erase(i, 1);
    // Nothing at `at` is a probe any more: those left of the range are past it.
    if (unkept_first_ && *unkept_first_ == at) {
        if (at >= unkept_last_) {
            unkept_first_.reset();
        } else {
            unkept_first_ = at + bytes;
        }
    }
}

std::optional<ProbeRecord::Found> ProbeRecord::earliest_from(std::uint64_t bound) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
        if (kept_[i].at >= bound) return kept_[i];
    }
    // Kept ones all lie before the range; within it, no position is known, only that none is
    // before its first. Refunds after it are not known either: counting none proves less.
    if (unkept_first_) return Found{std::max(bound, *unkept_first_), 0};
    return std::nullopt;
}

// ---- CreditBooks ----

std::uint64_t CreditBooks::granted() const noexcept {
    std::lock_guard lk(mu_);
    return granted_;
}

std::uint64_t CreditBooks::in_flight() const noexcept {
    // The mark first: C only grows, so a later C can only show more in flight, never less.
    const std::uint64_t m = mark();
    return charged() - m;
}

std::optional<std::uint64_t> CreditBooks::try_charge(std::uint64_t bytes, std::uint64_t window) noexcept {
    std::uint64_t c = charged();
    for (;;) {
        // c may be older than the mark, which a later charge let move on.
        const std::uint64_t m = mark();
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
    probes_.add(c);
    return c;
}

void CreditBooks::mark_sent(std::uint64_t bytes) noexcept { sent_.fetch_add(bytes, std::memory_order_acq_rel); }

void CreditBooks::refund(std::uint64_t at, std::uint64_t bytes) noexcept {
    std::lock_guard lk(mu_);
    sent_.fetch_add(bytes, std::memory_order_acq_rel);
    // Before the anchor, every byte is accounted for already: counted, or lost in the anchor.
    if (at < anchor_pos_) return;
    probes_.refunded(at, bytes);  // a probe that never left gets no answer
    holes_ += bytes;
    lost_.fetch_add(bytes, std::memory_order_acq_rel);
    publish_mark();
}

void CreditBooks::write_off() noexcept {
    std::lock_guard lk(mu_);
    const std::uint64_t c = charged();
    const std::uint64_t m = mark();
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

void CreditBooks::anchor_at(const ProbeRecord::Found& probe, std::uint64_t before) noexcept {
    anchor_pos_ = probe.at;
    anchor_total_ = before;
    granted_ = before + PROBE_BYTES;
    holes_ = probe.after;  // refunds charged after the probe; those before it are behind the anchor
    // The probe the receiver took is at or past this one: it is past this one's end.
    probes_.passed(probe.at + PROBE_BYTES);
}

bool CreditBooks::on_answer(std::uint64_t before) noexcept {
    const std::uint64_t c = charged();
    // In step, and the answer follows the last total counted: where `before` puts the receiver is
    // a bound below the probe it took, and recorded probes before that bound were taken earlier.
    if (in_step_.load(rel) && before >= anchor_total_ && before + PROBE_BYTES > granted_) {
        const std::uint64_t bound = *position_of(before);
        if (bound < c) {
            probes_.passed(bound);
            const auto probe = probes_.earliest_from(bound);
            if (!probe) return false;
            // What the receiver did not count before the probe never arrived: the bytes from the bound
            // to the probe, less the refunded ones among them (already counted as lost).
            const std::uint64_t gap = probe->at - bound;
            const std::uint64_t refunded = holes_ > probe->after ? holes_ - probe->after : 0;
            const std::uint64_t proven = gap > refunded ? gap - refunded : 0;
            lost_.fetch_add(proven, std::memory_order_acq_rel);
            unconfirmed_ += proven;
            anchor_at(*probe, before);
            return true;
        }
    }
    // The receiver counts from 0 again (below the anchor), the books are out of step, or the answer
    // stands past what was charged: the receiver took one of the recorded probes, and the earliest
    // is never after it. What it counted meanwhile says nothing about what was lost in our count.
    const auto probe = probes_.earliest_from(0);
    if (!probe) return false;
    anchor_at(*probe, before);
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
            probes_.passed(*position_of(granted_));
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
    const std::uint64_t timeout = loss_timeout_ns();  // as the wait that ends here had it
    const std::uint64_t since = waiting_since_ns_.exchange(now, std::memory_order_acq_rel);
    // The sender probed, and the wait ends without a proof (which returns below): the host stopped
    // taking for a while, or slowed down.
    const bool probed = probes_.exchange(0, rel) > 0;
    const std::uint64_t rtt = rtt_ns_.load(rel);
    if (answer.proof) {
        // The timed packet may be among the lost.
        timing_.store(false, std::memory_order_release);
        return;
    }
    // Grants are applied by one task at a time, so the estimates need no read-modify-write. A burst
    // is at most 1 ms wide whatever the round trip: a round trip that learned a long wait would
    // otherwise shut out every sample of the pace, which would then keep every pause it learned. A
    // wait that outlasted the loss timeout counts as that long: a pause lifts the loss timeout by a
    // quarter at most, and a host that really slowed down is learned within a few polls.
    if (since != 0 && now > since && now - since >= std::min(rtt / 2, ns(LOSS_TIMEOUT_FLOOR) / 2)) {
        const std::uint64_t wait = probed ? std::min(now - since, timeout) : now - since;
        pace_ns_.store(smoothed(pace_ns_.load(rel), wait), rel);
    }
    if (!timing_.load(acq)) return;
    std::lock_guard lk(timing_mu_);
    if (!timing_.load(rel) || answer.mark < timed_to_) return;
    timing_.store(false, std::memory_order_release);
    // A timed packet whose grant came only after a probe waited on a host that was not taking.
    if (probed) return;
    // Packets are timed only with nothing ahead of them, which a sender that keeps its window full
    // reaches rarely: a shorter round trip replaces the estimate at once, or one wait on a host not
    // yet polling would hold the loss timeout up through many losses.
    const std::uint64_t sample = std::max<std::uint64_t>(now > timed_at_ ? now - timed_at_ : 0, 1);
    rtt_ns_.store(rtt != 0 && sample < rtt ? sample : smoothed(rtt, sample), rel);
}

}  // namespace kiv::transport
