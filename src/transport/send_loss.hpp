#pragma once
// The send side of a windowed stream: what its window lets out, and how the credit of packets that
// never arrive comes back without ever letting more than a window wait at a receiver that is only
// slow.
//
// Every packet of a windowed stream names its place in the sender's count (CreditPlace in
// transport/packet.hpp): `charged_to`, the bytes charged on the window up to and including the
// packet (as grants count them: payload plus 80 per packet), and `window_id`, the number of the
// window it was charged on, which no other window of this process has had. A receiver's grant
// names what its host took (mesh/window_grant.hpp): for one window, the furthest `charged_to`
// among the packets of that window its host has taken. So a grant speaks the sender's own count,
// whatever the two ends went through (a stream closed and opened again, evicted on one side only,
// a receiver that counts anew), and a grant meant for another window is told apart and ignored.
//
// Nothing is retransmitted. A packet lost on the way or dropped by a full receiver is never taken;
// once the host takes a packet charged after it, a grant covers it (one never sent gives its credit
// back at once: see H below). What lies before a packet taken was taken, was lost, or was
// overtaken by it: sent before it, and still on its way or waiting behind it. So no loss needs a
// proof and nothing is written off on a timer: only when every byte in flight is lost, or the host
// stops taking, does nothing come back, and then a probe (a packet without events, charged past
// everything in flight) brings it all back once the host takes it.
//
// ---- The rule ----
// The books, in bytes as grants count them (W is the window):
//   C  charged: every packet reserved on the window, probes included; the charge of the latest
//      packet is taken back when it is never sent
//   A  the mark: the furthest place a grant of this window named, never past C
//   H  holes: packets past A that were never sent and are not the latest (sends of several threads
//      at once); they count as returned until A passes them. Touching holes are kept as one run, and
//      the run right below the latest charge is taken back with it, so the runs kept are at most one
//      more than the packets in flight between them, however many sends fail
//   In flight: C - A - H. Credit: W - (C - A - H).
// Invariants:
//   I1  A only grows. C grows by each charge, and shrinks only when its latest charge is taken
//       back (with the holes right below it), never below A.
//   I2  A packet with data is charged only while what is in flight plus its size stays within W.
//       Only a probe goes beyond, by its 80 bytes: C - A - H is at most W plus 80 for each probe
//       charged past A.
//   I3  The mark is never past the end of the furthest packet of this window the receiver's host
//       took: every byte below the mark was taken, was lost (on the way, dropped by the receiver,
//       never sent), or was overtaken.
//   I4  So what waits at the receiver of this window, less what was overtaken, is at most W plus 80
//       for each of its probes waiting there, after any number of pauses, losses, reopenings and
//       evictions on either side. Overtaken bytes (they came after a packet charged after them was
//       taken: a path that reorders, sends of several threads at once) are outside the bound while
//       they wait: the host takes them in its stride, and nothing counts them twice.
//   I5  A sender held up for credit (bytes in flight, and the next packet does not fit) always has a
//       probe due: a loss timeout after the mark last moved, then half a loss timeout after the last
//       probe, one, two ... up to one every 2 s, while the mark stays where it is. A probe the host
//       takes is answered by a grant that accounts for everything charged before it; so once the
//       path delivers and the host polls, a sender is held up only while its own packets wait for
//       the host, however the faults before left its books.
// The simulation in tests/mesh/credit_sim checks each of these at every step of seeded runs of
// every fault of the path, the hosts and the two ends.
//
// A receiver of an older build names no place: it grants its own running total of what its host
// took. While no grant of this window has named a place, such a total stands for the place it
// reaches counting the holes below it too (a total never counts a packet that was not sent), and is
// taken as the mark if that place is within C (beyond C it belongs to another count). A send that
// fails once a total stood for a place past it (packets charged after it were taken first) moves the
// largest total's place on past it, so a failed send gives its credit back against such a receiver
// as well. A total proves no loss: against such a receiver bytes lost on the way shrink the window
// for good.
//
// The loss timeout is 3 x the grant round trip or 2 x the receiver's pace, whichever is longer, at
// least 2 ms and at most 2 s; 1 s until the first sample. It only decides when a held-up sender
// probes: a probe too early costs a packet without events (and a sequence number), never credit.
// The round trip is timed on packets sent with nothing outstanding ahead of them, from the charge
// to the grant that covers it. The pace is how long the mark waits between moves: a host that
// polls every 10 ms answers in bursts 10 ms apart, however short the round trip, and would be
// probed after every poll without it. Grants less than half a round trip (1 ms at most) after the
// last move are one burst and not sampled. A wait the sender probed in (a host that stopped taking
// for a while) enters the pace as the loss timeout at most, and a packet timed across it is no
// round trip: a pause must not teach the timeout to wait as long, or the losses after it hold the
// stream still for seconds. The pace is smoothed by a quarter per sample; a round trip shorter than
// the estimate replaces it (a sender that keeps its window full times a packet only now and then),
// a longer one moves it by a quarter.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"
#include "transport/packet.hpp"

namespace kiv::transport {

// The credit of a packet without events: its 64-byte header and 16-byte tag.
inline constexpr std::uint32_t PROBE_BYTES = 80;

inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_FLOOR = std::chrono::milliseconds(2);
inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_CAP = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_INITIAL = std::chrono::seconds(1);
inline constexpr std::uint64_t LOSS_TIMEOUT_RTTS = 3;
inline constexpr std::uint64_t LOSS_TIMEOUT_PACES = 2;

// A window number no other window of this process has had (until 2^32 windows later): never 0.
std::uint32_t next_window_id() noexcept;

// The books of one send window (see the top of this file). Safe for any number of threads at once:
// a charge is a compare-and-swap on C; grants, refunds and write-offs take a lock, so that the mark
// is never set against a charge being taken back and no running total moves it once a grant named a
// place. Charges never wait for that lock; a reader of what is in flight waits for it only when a
// take-back of holes is under way as it reads, or take-backs keep coming between its reads.
class CreditBooks {
public:
    CreditBooks() noexcept : window_id_(next_window_id()) {}
    CreditBooks(const CreditBooks&) = delete;
    CreditBooks& operator=(const CreditBooks&) = delete;

    // The number the window's packets name.
    std::uint32_t window_id() const noexcept { return window_id_; }
    std::uint64_t charged() const noexcept { return charged_.load(std::memory_order_acquire); }
    std::uint64_t mark() const noexcept { return mark_.load(std::memory_order_acquire); }
    // C - A - H, never less than what was out at the moment it read C: A + H is read before C, and
    // only a take-back of a run of holes lowers A + H (and then C by as much). A reader that meets a
    // take-back under way, or whose two reads straddle one (the take-back count moved), reads again,
    // and after a few tries reads under the lock that take-backs hold.
    std::uint64_t in_flight() const noexcept;
    // The holes kept: runs of touching holes past the mark count once, so there is at most one more
    // than the packets in flight between them.
    std::size_t holes() noexcept;

    // Charges `bytes` when the bytes in flight stay within `window` (I2); C before it, or none.
    std::optional<std::uint64_t> try_charge(std::uint64_t bytes, std::uint64_t window) noexcept;
    // Charges a probe whatever the window; C before it.
    std::uint64_t charge_probe() noexcept;
    // The `bytes` charged at `at` will never be sent: taken back when they are the latest charge
    // (with the holes right below them), else a hole until the mark passes them. Below the mark, they
    // were covered by a grant that named a later place, or by a write-off; only a running total,
    // which never counts them, stands for a place that far too soon, and is read past them again.
    // True when credit came back.
    bool refund(std::uint64_t at, std::uint64_t bytes) noexcept;
    // Everything charged counts as accounted for: for a receiver that never grants, whose window
    // comes back at a fixed pace. True when the mark rose.
    bool write_off() noexcept;

    // A grant naming `taken_to` for the window `window_id` (0: an older receiver's running total).
    // True when the mark rose.
    bool on_grant(std::uint64_t taken_to, std::uint32_t window_id) noexcept;

private:
    // A run of touching holes, charged from `at`; `below` is the bytes of the holes kept before it
    // (those dropped since included), so that two runs' difference is what lies between them.
    struct Hole {
        std::uint64_t at;
        std::uint64_t bytes;
        std::uint64_t below;
    };
    // The rest, with holes_mu_ held.
    bool raise_mark(std::uint64_t to) noexcept;
    // Where a running total of the bytes taken stands in this count: O(log holes).
    std::uint64_t place_of_total(std::uint64_t total) const noexcept;
    // Keeps the hole, joined to the runs it touches. Throws bad_alloc.
    void add_hole(std::uint64_t at, std::uint64_t bytes);
    // After the latest charge was taken back: a run of holes right below the charge is taken back too.
    void take_back_top_hole() noexcept;
    void publish_accounted() noexcept { accounted_.store(mark() + hole_bytes_, std::memory_order_release); }

    const std::uint32_t window_id_;
    std::atomic<std::uint64_t> charged_{0};
    std::atomic<std::uint64_t> mark_{0};
    // A + H, published whole: what a charge weighs C against.
    std::atomic<std::uint64_t> accounted_{0};
    // Every move of A, the holes, and the charges taken back, under one lock.
    mutable std::mutex holes_mu_;
    // Odd while a run of holes is taken back (A + H lowered, C not yet): the one step that lowers
    // A + H, which a reader of A + H and then C must not straddle.
    std::atomic<std::uint64_t> taking_back_{0};
    std::vector<Hole> holes_;          // ordered; those before first_ are below the mark, dropped
    std::size_t first_ = 0;            // the first run kept
    std::uint64_t hole_bytes_ = 0;     // H: the bytes of the runs kept
    std::uint64_t passed_holes_ = 0;   // bytes of the holes below the mark
    // The largest running total that moved the mark (0 while none above 0 did). A send that fails
    // below the mark is read past with it again, since no total counts the bytes of a packet not
    // sent; while it is 0 there is no total to read again (a total of 0 moves the mark only past
    // holes at the very start): the failed bytes join the passed holes, and the mark moves to their
    // end unless it is past it already.
    std::uint64_t last_total_ = 0;
    bool named_ = false;               // a grant of this window named a place: totals no longer count
};

// A stream's send window: its books, the timing that says when to probe, and the count of credit
// returns a waiting sender watches. A window of 0 is unbounded: nothing is counted or refused.
class SendCredit {
public:
    explicit SendCredit(std::uint32_t window) noexcept : window_(window) {}
    SendCredit(const SendCredit&) = delete;
    SendCredit& operator=(const SendCredit&) = delete;

    std::uint32_t window() const noexcept { return window_; }
    // W - (C - A - H), never below 0; 0 for an unbounded window.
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
    // (monotonic ns). What is charged is then sent, naming its place (place()), or refunded.
    Reserved reserve(std::uint32_t bytes, std::uint64_t now) noexcept;
    // For a window nobody has asked credit of for the loss timeout, with bytes in flight that have
    // waited that long: charges a probe (the caller sends it) so the window is whole again when a
    // sender comes back; where it was charged. At most IDLE_PROBES until the mark moves: a receiver
    // whose host does not poll is not probed for ever on behalf of nobody.
    std::optional<std::uint64_t> reserve_idle_probe(std::uint64_t now) noexcept;
    static constexpr std::uint32_t IDLE_PROBES = 3;
    // The place a packet of `bytes` charged at `at` names; none on an unbounded window.
    CreditPlace place(std::uint64_t at, std::uint32_t bytes) const noexcept {
        if (window_ == 0) return {};
        return {at + bytes, books_.window_id()};
    }
    // A packet charged at `at` that is not sent.
    void refund(std::uint64_t at, std::uint32_t bytes) noexcept;
    // A grant naming `taken_to` for window `window_id` (0: an older receiver's total), at `now`.
    void on_grant(std::uint64_t taken_to, std::uint32_t window_id, std::uint64_t now) noexcept;

    // How long until a held-up sender's reservation would send a probe: none when nothing is in
    // flight, 0 when one is due now.
    std::optional<std::uint64_t> probe_due_in_ns(std::uint64_t now) const noexcept;
    std::uint64_t loss_timeout_ns() const noexcept;
    std::uint64_t rtt_ns() const noexcept { return rtt_ns_.load(std::memory_order_relaxed); }
    std::uint64_t pace_ns() const noexcept { return pace_ns_.load(std::memory_order_relaxed); }

    // Counts every return of credit (a grant that moved the mark, a charge taken back), so a
    // sender refused for lack of credit can wait for the next one instead of a fixed time.
    rt::EventCount returned;

private:
    // Charges a probe when one is due and no other thread took this turn; where it was charged.
    std::optional<std::uint64_t> claim_probe(std::uint64_t now) noexcept;
    void note_charge(std::uint64_t charged_before, std::uint32_t bytes, std::uint64_t now) noexcept;
    void note_move(std::uint64_t now) noexcept;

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
    std::mutex probe_mu_;  // one probe per turn
    // One packet at a time is timed: the mark its grant must reach, and when it was charged.
    std::atomic<bool> timing_{false};
    std::mutex timing_mu_;
    std::uint64_t timed_to_ = 0;
    std::uint64_t timed_at_ = 0;
};

}  // namespace kiv::transport
