#include "transport/send_loss.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>

#include "util/random.hpp"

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

std::uint32_t next_window_id() noexcept {
    // From a random start, so that a process started again does not repeat the numbers its peers'
    // receivers may still hold from the one before.
    static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(random::u64_or_fatal("numbering send windows"))};
    for (;;) {
        const std::uint32_t id = next.fetch_add(1, rel);
        if (id != 0) return id;
    }
}

// ---- CreditBooks ----

std::uint64_t CreditBooks::in_flight() const noexcept {
    // What is accounted for first: outside a take-back of holes A + H never drops, so weighed
    // against the C read after it, it shows at least what was out when C was read. A take-back
    // lowers A + H and then C by the same bytes: a reader whose reads straddle it would weigh the
    // lower C against the higher A + H, short by the holes.
    for (int tries = 0; tries < 4; ++tries) {
        const std::uint64_t before = taking_back_.load(acq);
        if ((before & 1) != 0) continue;
        const std::uint64_t a = accounted_.load(acq);
        const std::uint64_t c = charged();
        if (taking_back_.load(acq) == before) return c > a ? c - a : 0;
    }
    // Take-backs keep coming, or one is under way on a thread that is not running: wait it out.
    std::lock_guard lk(holes_mu_);
    const std::uint64_t a = accounted_.load(acq);
    const std::uint64_t c = charged();
    return c > a ? c - a : 0;
}

std::optional<std::uint64_t> CreditBooks::try_charge(std::uint64_t bytes, std::uint64_t window) noexcept {
    std::uint64_t c = charged();
    for (;;) {
        // c may be older than what is accounted for, which a later charge let move on.
        const std::uint64_t a = accounted_.load(acq);
        const std::uint64_t flight = c > a ? c - a : 0;
        if (flight > window || bytes > window - flight) return std::nullopt;
        if (charged_.compare_exchange_weak(c, c + bytes, std::memory_order_acq_rel, acq)) return c;
    }
}

std::uint64_t CreditBooks::charge_probe() noexcept { return charged_.fetch_add(PROBE_BYTES, std::memory_order_acq_rel); }

std::size_t CreditBooks::holes() noexcept {
    std::lock_guard lk(holes_mu_);
    return holes_.size() - first_;
}

bool CreditBooks::refund(std::uint64_t at, std::uint64_t bytes) noexcept {
    // Under the lock that grants move the mark under, so that no grant sets the mark against a charge
    // being taken back: the mark never passes C.
    std::lock_guard lk(holes_mu_);
    if (at < mark()) {
        // Covered already: by a later packet's grant, a write-off, or a grant that named more than was
        // sent (one that named a place inside these bytes moves past them: none was sent).
        if (named_) return raise_mark(at + bytes);
        // While no grant named a place, the grants may be running totals, which never count these
        // bytes: they count as passed holes, so that every total, the largest so far and those still
        // to come (after a write-off, say), is read past them.
        passed_holes_ += bytes;
        return raise_mark(last_total_ == 0 ? at + bytes : place_of_total(last_total_));
    }
    // Only the latest charge is taken back: a packet charged after it may be on its way, and its
    // place counts it.
    std::uint64_t end = at + bytes;
    if (charged_.compare_exchange_strong(end, at, std::memory_order_acq_rel, acq)) {
        take_back_top_hole();
        return true;
    }
    try {
        add_hole(at, bytes);
    } catch (const std::bad_alloc&) {
        return false;  // left in flight: a later packet's grant covers it
    }
    hole_bytes_ += bytes;
    publish_accounted();
    return true;
}

void CreditBooks::add_hole(std::uint64_t at, std::uint64_t bytes) {
    // Most failed sends are among the latest charges: the search and the shift stay near the end.
    const auto live = holes_.begin() + static_cast<std::ptrdiff_t>(first_);
    auto next = std::lower_bound(live, holes_.end(), at, [](const Hole& h, std::uint64_t a) { return h.at < a; });
    const bool joins_prev = next != live && std::prev(next)->at + std::prev(next)->bytes == at;
    const bool joins_next = next != holes_.end() && at + bytes == next->at;
    if (joins_prev && joins_next) {
        std::prev(next)->bytes += bytes + next->bytes;
        next = holes_.erase(next);
    } else if (joins_prev) {
        std::prev(next)->bytes += bytes;
    } else if (joins_next) {
        next->at = at;
        next->bytes += bytes;
        ++next;
    } else {
        const std::uint64_t below = next != holes_.end() ? next->below
                                    : holes_.empty()     ? 0
                                                         : holes_.back().below + holes_.back().bytes;
        next = holes_.insert(next, Hole{at, bytes, below}) + 1;
    }
    for (; next != holes_.end(); ++next) next->below += bytes;
}

void CreditBooks::take_back_top_hole() noexcept {
    if (first_ == holes_.size()) return;
    const Hole top = holes_.back();
    std::uint64_t c = top.at + top.bytes;
    if (charged() != c) return;
    // Out of the accounted bytes first: a charge weighing C against them meanwhile sees more in
    // flight than there is, never less. A reader of A + H and then C sees the count move and reads
    // again (in_flight()).
    taking_back_.fetch_add(1, std::memory_order_acq_rel);
    hole_bytes_ -= top.bytes;
    publish_accounted();
    const bool taken_back = charged_.compare_exchange_strong(c, top.at, std::memory_order_acq_rel, acq);
    if (!taken_back) {
        hole_bytes_ += top.bytes;  // charged past meanwhile: the hole stays
        publish_accounted();
    }
    taking_back_.fetch_add(1, std::memory_order_acq_rel);
    if (!taken_back) return;
    holes_.pop_back();
    if (first_ == holes_.size()) holes_.clear(), first_ = 0;
}

bool CreditBooks::write_off() noexcept {
    std::lock_guard lk(holes_mu_);
    return raise_mark(charged());
}

bool CreditBooks::on_grant(std::uint64_t taken_to, std::uint32_t window_id) noexcept {
    if (window_id != 0 && window_id != window_id_) return false;  // another window's: a stream before this one
    // The test and the move are one step: no total moves the mark once a grant named a place.
    std::lock_guard lk(holes_mu_);
    if (window_id != 0) {
        named_ = true;
        return raise_mark(taken_to);
    }
    // An older receiver's running total: its count and ours started together only if no grant ever
    // named a place and the place it stands for lies within what was charged.
    if (named_) return false;
    const std::uint64_t place = place_of_total(taken_to);
    if (place > charged()) return false;
    if (!raise_mark(place)) return false;
    last_total_ = std::max(last_total_, taken_to);
    return true;
}

std::uint64_t CreditBooks::place_of_total(std::uint64_t total) const noexcept {
    // A total counts the bytes that reached the host, never those of a packet that was not sent: the
    // place it stands for lies past every hole below it, those the mark passed before included. Run i
    // is below that place when it starts within the total plus the holes before it; that holds for a
    // first stretch of the ordered runs (a run starts at least as far past the one before as that
    // one's bytes), so it is found by halving.
    const std::uint64_t from = total + passed_holes_;
    const auto live = holes_.begin() + static_cast<std::ptrdiff_t>(first_);
    if (live == holes_.end()) return from;
    const std::uint64_t base = live->below;
    const auto past = std::partition_point(live, holes_.end(),
                                           [&](const Hole& h) { return h.at <= from + (h.below - base); });
    if (past == live) return from;
    const Hole& last = *std::prev(past);
    return from + (last.below - base) + last.bytes;
}

bool CreditBooks::raise_mark(std::uint64_t to) noexcept {
    to = std::min(to, charged());  // a grant past the charge comes from a broken or hostile receiver
    if (to <= mark()) return false;
    // The holes it passes count as taken from now on; one it lands in was never sent at all, and is
    // passed whole.
    for (; first_ < holes_.size() && holes_[first_].at < to; ++first_) {
        const Hole& h = holes_[first_];
        to = std::max(to, h.at + h.bytes);
        passed_holes_ += h.bytes;
        hole_bytes_ -= h.bytes;
    }
    if (first_ == holes_.size()) {
        holes_.clear();
        first_ = 0;
    } else if (first_ >= 64 && 2 * first_ >= holes_.size()) {
        holes_.erase(holes_.begin(), holes_.begin() + static_cast<std::ptrdiff_t>(first_));
        first_ = 0;
    }
    mark_.store(to, std::memory_order_release);
    publish_accounted();
    return true;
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
    const std::uint64_t at = books_.charge_probe();
    last_probe_ns_.store(now, std::memory_order_release);
    probes_.fetch_add(1, rel);
    return at;
}

void SendCredit::refund(std::uint64_t at, std::uint32_t bytes) noexcept {
    if (window_ == 0) return;
    if (books_.refund(at, bytes)) returned.notify_all();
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

void SendCredit::on_grant(std::uint64_t taken_to, std::uint32_t window_id, std::uint64_t now) noexcept {
    if (window_ == 0 || !books_.on_grant(taken_to, window_id)) return;
    note_move(now);
    returned.notify_all();
}

void SendCredit::note_move(std::uint64_t now) noexcept {
    const std::uint64_t timeout = loss_timeout_ns();  // as the wait that ends here had it
    const std::uint64_t since = waiting_since_ns_.exchange(now, std::memory_order_acq_rel);
    // The sender probed: the host stopped taking for a while, or slowed down, or the bytes in
    // flight were lost.
    const bool probed = probes_.exchange(0, rel) > 0;
    const std::uint64_t rtt = rtt_ns_.load(rel);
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
    if (!timing_.load(rel) || books_.mark() < timed_to_) return;
    timing_.store(false, std::memory_order_release);
    // A timed packet whose grant came only after a probe waited on a host that was not taking, or
    // was lost and covered only by the probe.
    if (probed) return;
    // Packets are timed only with nothing ahead of them, which a sender that keeps its window full
    // reaches rarely: a shorter round trip replaces the estimate at once, or one wait on a host not
    // yet polling would hold the loss timeout up through many losses.
    const std::uint64_t sample = std::max<std::uint64_t>(now > timed_at_ ? now - timed_at_ : 0, 1);
    rtt_ns_.store(rtt != 0 && sample < rtt ? sample : smoothed(rtt, sample), rel);
}

}  // namespace kiv::transport
