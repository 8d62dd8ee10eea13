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
// The receiver's count and the sender's are two counts: they start together when both sides make
// the stream, but not when only one side's stream goes and comes again. A sender that closes and
// reopens the stream, or evicts it, charges from 0 while the receiver's stream lives on and keeps
// counting; a receiver that evicts it counts from 0 while the sender's keeps its total. So the
// books tie the receiver's count to their own by an anchor, and a probe's answer ties them anew.
//
// ---- The rule ----
// The books, in bytes as grants count them:
//   C  charged  every packet reserved on the window, probes included
//   S  sent     what left for the socket, and what was charged but never sent (failed, abandoned)
//   (p, r)      the anchor: the receiver's total r stood for the sender's position p; everything
//               charged before p was counted by the receiver (in r) or never arrives
//   G  granted  the highest total a grant has carried since the anchor, in the receiver's count
//   L  lost     bytes charged at or after p that will not be counted: packets whose send failed,
//               and bytes written off for a receiver that never grants
//   A  = min(C, p + (G - r) + L), the mark: the bytes accounted for. In flight: C - A.
//               Credit: W - (C - A).
// A total t stands for the position p + (t - r) (at least where the receiver is: it counted that
// much since p, in order).
// Invariants (W the window):
//   I1  C and S only grow, S <= C. The anchor's position p only moves forward, to a probe's answer
//       (below); its total r moves with it, and forward by the bytes a proof counted lost that come
//       after all. Between two anchors G only grows.
//   I2  The mark never passes the truth: A is at most what the receiver counted plus the bytes
//       truly lost, as long as one stream's packets reach the receiver in the order they were sent,
//       its host takes them in that order, and grants come back in the order they were sent.
//       Nothing counts as lost on a timer.
//   I3  A packet with data is charged only while C - A plus its size stays within W; only probes
//       go beyond, 80 bytes each: C - A <= W + 80 x the probes charged since A last moved.
//   I4  So what waits at the receiver (at most C - A) is at most one window plus the probes, after
//       any number of pauses of any length.
//   I5  A total is trusted only within what was charged. One that stands for a position past C
//       (beyond the bytes a proof counted lost, which may still come late) says the two counts are
//       out of step: the sender's stream is new while the receiver's lives on, or the receiver is
//       broken or hostile. It moves nothing, and no total does until a probe's answer ties the
//       counts again (below), so until then the stream lets out at most the window it had; a probe
//       is due at once.
//   I6  A probe is charged only when everything charged before it has been sent (S = C): a probe
//       that overtook earlier packets on their way out would have them counted lost when they are
//       only late. So a probe waits for the sends of other threads and publishes in progress.
//
// Probes. A packet without events carries 80 bytes of credit, which no packet with data does (an
// event takes at least 4 more). A sender held up for credit whose mark has not moved for the loss
// timeout sends one. The receiving host takes it in order with the stream's data, and the receiver
// grants the total it had before the probe, then the total with it (both, together, even if it
// granted the first already). Two totals seen one after the other that differ by exactly 80 thus
// show that the host took a probe and nothing else between them, at the first of the two totals:
// every byte sent before that probe that the receiver has not counted never arrived. The positions
// of probes (C before each was charged) are recorded until the receiver is known to be past them:
// a total that stands for a position past a probe (the receiver has taken it), or a proof that
// takes it. The proof takes the earliest recorded probe at or past where the first total puts the
// receiver, which is never after the probe taken (so I2 holds), and anchors there: that probe's
// position and the first total. Probes before it go with it; those after it stay, as their answers
// may still come. The earliest few are kept exactly; once one finds no room, it and every probe
// after it (until all are passed) are known only as a range, and a proof that reaches the range
// takes its start: a probe kept after one that was not would stand in for it, later than it. A
// receiver that removed the stream (idle, or one too many) counts from 0 again, below the anchor,
// and a sender whose stream is new is out of step (I5): in both, a probe's answer (two totals a
// probe apart) anchors the books at the earliest recorded probe, whatever the totals, and the books
// follow that count from then on. Further probes follow half a loss timeout after the last, then
// one, two, ... up to one every 2 s, while the mark stays where it is (a probe or its answer may be
// lost too, or the receiver stopped): a lost probe costs a lossy stream half a loss timeout more,
// and a stopped receiver a probe now and then.
//
// A sender whose stream is new against a receiver whose count is still below what the new stream
// has in flight cannot tell the two counts apart by their totals: the mark then runs ahead by that
// old count, less than a window, until the receiver catches up and the totals pass C (I5).
//
// The loss timeout is 3 x the grant round trip or 2 x the receiver's pace, whichever is longer, at
// least 2 ms and at most 2 s; 1 s until the first sample. It only decides when a held-up sender
// probes: a probe too early costs a packet without events (and a sequence number), never credit.
// The round trip is timed on packets sent with nothing outstanding ahead of them, from the charge
// to the grant that covers it. The pace is how long the mark waits between moves: a host that
// polls every 10 ms answers in bursts 10 ms apart, however short the round trip, and would be
// probed after every poll without it. Grants less than half a round trip (1 ms at most) after the
// last move are one burst and not sampled, nor is a move by a proof (a loss recovered, not the
// receiver's pace). A wait the sender probed in (a host that stopped taking for a while) enters the
// pace as the loss timeout at most, and a packet timed across it is no round trip: a pause must not
// teach the timeout to wait as long, or the losses after it hold the stream still for seconds. The
// pace is smoothed by a quarter per sample; a round trip shorter than the estimate replaces it (a
// sender that keeps its window full times a packet only now and then), a longer one moves it by a
// quarter.
#include <algorithm>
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

// The probes of a window that the receiver may not have taken yet, by where they were charged: the
// earliest ones exactly, each with the bytes refunded since that were charged after it; the rest,
// once there is no room, only as a range. A probe's answer is tied to the earliest of them at or
// past where the receiver stood before it, which is never after the probe it took: every probe it
// might have taken is in the record (see the top of this file).
class ProbeRecord {
public:
    static constexpr std::size_t KEPT = 8;

    // A probe charged at `at`, past every one before it.
    void add(std::uint64_t at) noexcept;
    // The receiver has taken everything before `position` (or knows it lost): probes before it go.
    void passed(std::uint64_t position) noexcept;
    // `bytes` charged at `at` never left: a probe there goes; probes before it have them after them.
    void refunded(std::uint64_t at, std::uint64_t bytes) noexcept;
    struct Found {
        std::uint64_t at = 0;     // a probe's position, or below every probe not kept exactly
        std::uint64_t after = 0;  // bytes refunded since, charged after it
    };
    // Where the earliest probe at or past `bound` may be.
    std::optional<Found> earliest_from(std::uint64_t bound) const noexcept;

private:
    // Removes kept_[from, from + n).
    void erase(std::size_t from, std::size_t n) noexcept;

    std::array<Found, KEPT> kept_{};  // ascending by position
    std::size_t count_ = 0;
    // Probes charged with no room left, and every one after them until all are passed, lie within
    // [first, last]; all kept ones lie before.
    std::optional<std::uint64_t> unkept_first_;
    std::uint64_t unkept_last_ = 0;
};

// The books of one send window and the proof that ties the receiver's count to them (see the top of
// this file). Safe for any number of threads at once: charges and sends are compare-and-swap and
// add on two totals, and the mark they read is published whole; everything else (grants, probes,
// refunds) takes a small lock.
class CreditBooks {
public:
    std::uint64_t charged() const noexcept { return charged_.load(std::memory_order_acquire); }
    // G, in the receiver's count.
    std::uint64_t granted() const noexcept;
    // Bytes counted as lost so far (failed sends, proofs, write-offs), less those that came after
    // all.
    std::uint64_t lost() const noexcept { return lost_.load(std::memory_order_acquire); }
    // Never past C: published within it, and C only grows.
    std::uint64_t mark() const noexcept { return mark_.load(std::memory_order_acquire); }
    std::uint64_t in_flight() const noexcept;
    // False from a total past what was charged until a probe's answer ties the counts again (I5).
    bool in_step() const noexcept { return in_step_.load(std::memory_order_acquire); }

    // Charges `bytes` when the bytes in flight stay within `window` (I3); C before it, or none.
    std::optional<std::uint64_t> try_charge(std::uint64_t bytes, std::uint64_t window) noexcept;
    // Charges a probe whatever the window, keeping its position; C before it. None while anything
    // charged has not been sent yet (I6).
    std::optional<std::uint64_t> charge_probe() noexcept;
    // `bytes` charged have left for the socket.
    void mark_sent(std::uint64_t bytes) noexcept;
    // The `bytes` charged at `at` will never be sent: they count as sent and, unless the anchor is
    // past them already, as lost.
    void refund(std::uint64_t at, std::uint64_t bytes) noexcept;
    // Everything charged so far counts as accounted for, as if lost: for a receiver that never
    // grants, whose window comes back at a fixed pace.
    void write_off() noexcept;

    struct Answer {
        bool moved = false;        // the mark rose
        bool proof = false;        // by a probe's answer
        bool out_of_step = false;  // this total put the books out of step (I5)
        std::uint64_t mark = 0;    // after
    };
    // A grant's total.
    Answer on_total(std::uint64_t total) noexcept;

private:
    // mu_ held for all of these.
    // Where a total puts the receiver: p + (t - r); none below the anchor's total.
    std::optional<std::uint64_t> position_of(std::uint64_t total) const noexcept;
    void publish_mark() noexcept;
    // Anchors at a probe found in the record and the total `before` the host took it.
    void anchor_at(const ProbeRecord::Found& probe, std::uint64_t before) noexcept;
    // A probe's answer, the two totals `before` and `before` + 80: whether it tied the books.
    bool on_answer(std::uint64_t before) noexcept;

    // Written by charges and sends without the lock.
    std::atomic<std::uint64_t> charged_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> mark_{0};  // p + (G - r) + L, published under mu_
    std::atomic<std::uint64_t> lost_{0};  // written under mu_
    std::atomic<bool> in_step_{true};

    mutable std::mutex mu_;
    std::uint64_t anchor_pos_ = 0;    // p
    std::uint64_t anchor_total_ = 0;  // r
    std::uint64_t granted_ = 0;       // G
    std::uint64_t holes_ = 0;         // L
    std::uint64_t unconfirmed_ = 0;   // bytes before p a proof counted lost: they may still come, late
    std::uint64_t last_total_ = 0;    // the latest total received, not the highest
    ProbeRecord probes_;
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
    struct Reserved {
        Reservation kind = Reservation::Refused;
        std::uint64_t at = 0;  // where it was charged (Charged and Probe)
    };
    // A packet of `bytes` (a data packet: more than PROBE_BYTES) asks for credit at `now`
    // (monotonic ns). What is charged is then either sent (mark_sent) or refunded.
    Reserved reserve(std::uint32_t bytes, std::uint64_t now) noexcept;
    // For a window nobody has asked credit of for the loss timeout, with bytes in flight that have
    // waited that long: charges a probe (the caller sends it) so the window is whole again when a
    // sender comes back; where it was charged. At most IDLE_PROBES until the mark moves: a receiver
    // whose host does not poll is not probed for ever on behalf of nobody.
    std::optional<std::uint64_t> reserve_idle_probe(std::uint64_t now) noexcept;
    static constexpr std::uint32_t IDLE_PROBES = 3;
    // A packet charged has left for the socket.
    void mark_sent(std::uint32_t bytes) noexcept;
    // A packet charged at `at` that is not sent.
    void refund(std::uint64_t at, std::uint32_t bytes) noexcept;
    // A grant's total, at `now`.
    void on_grant(std::uint64_t total, std::uint64_t now) noexcept;

    // How long until a held-up sender's reservation would send a probe: none when nothing is in
    // flight, 0 when one is due now.
    std::optional<std::uint64_t> probe_due_in_ns(std::uint64_t now) const noexcept;
    std::uint64_t loss_timeout_ns() const noexcept;
    std::uint64_t rtt_ns() const noexcept { return rtt_ns_.load(std::memory_order_relaxed); }
    std::uint64_t pace_ns() const noexcept { return pace_ns_.load(std::memory_order_relaxed); }

    // Counts every return of credit (a grant that moved the mark, a refund) and every total that
    // put the books out of step (a probe is due then), so a sender refused for lack of credit can
    // wait for the next one instead of a fixed time.
    rt::EventCount returned;

private:
    // Charges a probe when one is due and no other thread took this turn; where it was charged.
    std::optional<std::uint64_t> claim_probe(std::uint64_t now) noexcept;
    void note_charge(std::uint64_t charged_before, std::uint32_t bytes, std::uint64_t now) noexcept;
    void note_move(const CreditBooks::Answer& answer, std::uint64_t now) noexcept;

    const std::uint32_t window_;
    CreditBooks books_;
    // Since when the bytes in flight have waited: the last move of the mark, or the charge that
    // found nothing in flight.
    std::atomic<std::uint64_t> waiting_since_ns_{0};
    std::atomic<std::uint32_t> probes_{0};  // charged since the mark last moved, or the books fell out of step
    std::atomic<std::uint64_t> last_probe_ns_{0};
    std::atomic<std::uint64_t> last_attempt_ns_{0};  // the latest reservation
    std::atomic<std::uint64_t> rtt_ns_{0};   // 0: no sample yet
    std::atomic<std::uint64_t> pace_ns_{0};  // 0: no sample yet
    std::mutex probe_mu_;  // one probe per turn
    // One packet at a time is timed: the mark its grant must reach, and when it was charged.
    std::atomic<bool> timing_{false};
    std::mutex timing_mu_;
    std::uint64_t timed_to_ = 0;
    std::uint64_t timed_at_ = 0;
};

}  // namespace kiv::transport
