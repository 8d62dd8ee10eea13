#pragma once
// The send side of a windowed stream: what its window lets out, and how the credit of packets that
// never arrive comes back without letting more than a window wait at a receiver that is only slow.
//
// A receiver returns credit with window grants that carry its running total of bytes its host has
// taken on the stream (payload plus 80 per packet). Nothing is retransmitted, so the bytes of a
// packet lost on the way, dropped by a full receiver or refused as too old are never taken, and no
// grant ever covers them. How long bytes have waited does not tell them from bytes that are only
// held up (a receiver stopped, a host polling slowly): writing bytes off after a timeout lets one
// more window out at every such pause, and since a sender that keeps its window full never lets the
// grants catch up with what it sent, the extra window never comes back. So bytes count as lost
// only on proof, and a probe brings the proof.
//
// ---- The rule ----
// The books, in bytes as grants count them:
//   C  charged  every packet reserved on the window, probes included
//   G  granted  the highest total a grant has carried
//   L  lost     bytes known never to be counted: packets whose send failed, and bytes a probe
//               proved lost
//   A  = min(C, G + L), the mark: the bytes accounted for. In flight: C - A. Credit: W - (C - A).
// Invariants (W the window):
//   I1  C only grows; so does G, unless the receiver's count starts again (below). L grows by
//       failed sends and by proofs, and falls only where G + L would pass C, to C - G: the
//       receiver counted bytes taken for lost (they came late, reordered).
//   I2  L is at most the bytes truly lost, as long as one stream's packets reach the receiver in
//       the order they were sent and its host takes them in that order. Nothing counts as lost on
//       a timer.
//   I3  A packet with data is charged only while C - A plus its size stays within W; only probes
//       go beyond, 80 bytes each: C - A <= W + 80 x the probes charged since A last moved.
//   I4  So what waits at the receiver (C - G less the bytes truly lost, at most C - A) is at most
//       one window plus the probes, after any number of pauses of any length.
//
// Probes. A packet without events carries 80 bytes of credit, which no packet with data does (an
// event takes at least 4 more). A sender held up for credit whose mark has not moved for the loss
// timeout sends one. The receiving host takes it in order with the stream's data, and the receiver
// grants the total it had before the probe, then the total with it (both, together, even if it
// granted the first already). Two totals seen one after the other that differ by exactly 80 thus
// show that the host took a probe and nothing else between them: every byte sent before that
// probe that the receiver has not counted never arrived. The positions of probes (C before each
// was charged) are kept while they are ahead of the mark, and the proof takes the earliest, which
// is never after the probe taken (so I2 holds): L rises to that position less what the receiver
// had counted before the probe. Then all kept positions go: the probe taken and those before it
// have left the receiver, and one whose answer went unseen would otherwise weaken every later
// proof. Any other answer moves the mark by what the receiver took, as every grant does, and
// counts nothing as lost. A receiver that removed the stream (idle, or one too many) and made it
// anew counts from 0 again, below G, and its grants would never move the mark: a probe's answer on
// that count (two totals received one after the other, a probe apart, below G) starts the books
// on it, G the receiver's total and L everything up to the probe it did not count. Further probes
// follow half a loss timeout after the last, then one, two, ... up to one every 2 s, while the mark
// stays where it is (a probe or its answer may be lost too, or the receiver stopped): a lost probe
// costs a lossy stream half a loss timeout more, and a stopped receiver a probe now and then.
//
// The loss timeout is 3 x the grant round trip or 2 x the receiver's pace, whichever is longer, at
// least 2 ms and at most 2 s; 1 s until the first sample. It only decides when a held-up sender
// probes: a probe too early costs a packet without events (and a sequence number), never credit.
// The round trip is timed on packets sent with nothing outstanding ahead of them, from the charge
// to the grant that covers it. The pace is how long the mark waits between moves: a host that
// polls every 10 ms answers in bursts 10 ms apart, however short the round trip, and would be
// probed after every poll without it. Grants less than half a round trip after the last move are
// one burst and not sampled, nor is a move by a proof (a loss recovered, not the receiver's pace).
// Both are smoothed by a quarter per sample.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/sync.hpp"

namespace kiv::transport {

// The credit of a packet without events: its 64-byte header and 16-byte tag.
inline constexpr std::uint32_t PROBE_BYTES = 80;

inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_FLOOR = std::chrono::milliseconds(2);
inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_CAP = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_INITIAL = std::chrono::seconds(1);
inline constexpr std::uint64_t LOSS_TIMEOUT_RTTS = 3;
inline constexpr std::uint64_t LOSS_TIMEOUT_PACES = 2;

// The books of one send window and the proof that moves bytes to L (see the top of this file).
// Safe for any number of threads at once: compare-and-swap on the totals, a small lock around the
// probe positions (taken only by probes and by grants exactly 80 above the last total).
class CreditBooks {
public:
    // Positions kept at most; a probe past them is sent unkept (a later proof then takes an
    // earlier position: it proves less, never too much).
    static constexpr std::size_t KEPT_PROBES = 8;

    std::uint64_t charged() const noexcept { return charged_.load(std::memory_order_acquire); }
    std::uint64_t granted() const noexcept { return granted_.load(std::memory_order_acquire); }
    std::uint64_t lost() const noexcept { return lost_.load(std::memory_order_acquire); }
    std::uint64_t mark() const noexcept { return mark_within(charged()); }
    std::uint64_t in_flight() const noexcept;

    // Charges `bytes` when the bytes in flight stay within `window` (I3); C before it, or none.
    std::optional<std::uint64_t> try_charge(std::uint64_t bytes, std::uint64_t window) noexcept;
    // Charges a probe whatever the window, keeping its position; C before it.
    std::uint64_t charge_probe() noexcept;
    // Bytes charged whose send failed: they will never be counted.
    void refund(std::uint64_t bytes) noexcept;

    struct Answer {
        bool moved = false;  // the mark rose
        bool proof = false;  // by a probe's proof
        std::uint64_t mark = 0;  // after
    };
    // A grant's total.
    Answer on_total(std::uint64_t total) noexcept;

private:
    std::uint64_t mark_within(std::uint64_t charged) const noexcept;
    void lower_lost_to_fit() noexcept;
    // The earliest probe position ahead of `mark`, dropping those behind it; probes_mu_ held.
    std::optional<std::uint64_t> earliest_probe_ahead_of(std::uint64_t mark) noexcept;

    std::atomic<std::uint64_t> charged_{0};
    std::atomic<std::uint64_t> granted_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<std::uint64_t> last_total_{0};  // the latest total received, not the highest
    std::mutex probes_mu_;
    std::array<std::uint64_t, KEPT_PROBES> probes_{};  // ascending
    std::size_t kept_ = 0;
};

// A stream's send window: its books, the timing that says when to probe, and the count of credit
// returns a waiting sender watches. A window of 0 is unbounded: nothing is counted or refused.
class SendCredit {
public:
    explicit SendCredit(std::uint32_t window) noexcept : window_(window) {}
    SendCredit(const SendCredit&) = delete;
    SendCredit& operator=(const SendCredit&) = delete;

    std::uint32_t window() const noexcept { return window_; }
    // W - (C - A), never below 0; 0 for an unbounded window.
    std::uint32_t credit() const noexcept;
    const CreditBooks& books() const noexcept { return books_; }

    enum class Reservation {
        Charged,  // the packet may go
        Refused,  // no room in the window
        Probe,    // no room, and a probe is due: the caller sends a packet without events, charged
    };
    // A packet of `bytes` (a data packet: more than PROBE_BYTES) asks for credit at `now`
    // (monotonic ns).
    Reservation reserve(std::uint32_t bytes, std::uint64_t now) noexcept;
    // For a window nobody has asked credit of for the loss timeout, with bytes in flight that have
    // waited that long: charges a probe (the caller sends it) so the window is whole again when a
    // sender comes back. At most IDLE_PROBES until the mark moves: a receiver whose host does not
    // poll is not probed for ever on behalf of nobody.
    bool reserve_idle_probe(std::uint64_t now) noexcept;
    static constexpr std::uint32_t IDLE_PROBES = 3;
    // A packet charged but not sent.
    void refund(std::uint32_t bytes) noexcept;
    // A grant's total, at `now`.
    void on_grant(std::uint64_t total, std::uint64_t now) noexcept;

    // How long until a held-up sender's reservation would send a probe: none when nothing is in
    // flight, 0 when one is due now.
    std::optional<std::uint64_t> probe_due_in_ns(std::uint64_t now) const noexcept;
    std::uint64_t loss_timeout_ns() const noexcept;
    std::uint64_t rtt_ns() const noexcept { return rtt_ns_.load(std::memory_order_relaxed); }
    std::uint64_t pace_ns() const noexcept { return pace_ns_.load(std::memory_order_relaxed); }

    // Counts every return of credit (a grant that moved the mark, a refund), so a sender refused
    // for lack of it can wait for the next one instead of a fixed time.
    rt::EventCount returned;

private:
    // Charges a probe when one is due and no other thread took this turn.
    bool claim_probe(std::uint64_t now) noexcept;
    void note_charge(std::uint64_t charged_before, std::uint32_t bytes, std::uint64_t now) noexcept;
    void note_move(const CreditBooks::Answer& answer, std::uint64_t now) noexcept;

    const std::uint32_t window_;
    CreditBooks books_;
    // Since when the bytes in flight have waited: the last move of the mark, or the charge that
    // found nothing in flight.
    std::atomic<std::uint64_t> waiting_since_ns_{0};
    std::atomic<std::uint32_t> probes_{0};  // charged since the mark last moved
    std::atomic<std::uint64_t> last_probe_ns_{0};
    std::atomic<std::uint64_t> last_attempt_ns_{0};  // the latest reservation
    std::atomic<std::uint64_t> rtt_ns_{0};   // 0: no sample yet
    std::atomic<std::uint64_t> pace_ns_{0};  // 0: no sample yet
    // One packet at a time is timed: the mark its grant must reach, and when it was charged.
    std::atomic<bool> timing_{false};
    std::mutex timing_mu_;
    std::uint64_t timed_to_ = 0;
    std::uint64_t timed_at_ = 0;
};

}  // namespace kiv::transport
