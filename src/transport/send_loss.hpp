#pragma once
// Send credit held by lost packets. A receiver returns credit with window grants that carry its
// running total of bytes its host has taken (payload plus 80 per packet); nothing is retransmitted,
// so the bytes of a packet lost on the way (or refused as too old) are never taken and no grant
// ever returns them. Left alone, every loss would shrink the window for good until the stream
// stalls.
//
// So the sender writes them off: once bytes have stayed unacknowledged for a loss timeout, with no
// grant returning credit meanwhile, bytes still outstanding go back to the credit and are added to
// a written-off total. Every later grant counts as its total plus that offset (the receiver's total
// never includes the lost bytes), still never beyond the bytes charged. Only credit someone needs
// is written off: when the stream's latest packet found too little of it (its sender is held up),
// or when nobody has tried to send for a loss timeout (the window is made whole for later). A
// sender that still has credit keeps sending on it.
//
// Write-offs probe, they do not refill. The first write-off after the receiver was seen taking (or
// after the stream's start) returns all outstanding bytes: a lossy stream keeps flowing. A further
// one before then tops the credit up to one packet only (the credit the stream's latest packet
// asked for; nothing when the credit holds that much already). The receiver is seen taking again
// once grants have returned at least as much credit as the write-offs since it was last seen
// released: grants for bytes that went out before a write-off (a receiver stopped just after
// taking them, grants held up on the way) return no more than it wrote off, so they alone cannot
// turn probes into another window. Each
// write-off doubles the timeout for the next; after the first, the timeout counts from at least
// 25 ms (so the first probe waits 50 ms, the next 100 ms, ... up to 2 s). A paused receiver, or one
// whose host does not poll, thus costs its sender one more window and then a packet now and then
// (six in the first 5 s, then one per 2 s): the sender meets a full window instead of losing events
// into a full socket, and the first grant that comes back ends the probing.
//
// The loss timeout is 3 x the grant round trip or 2 x the receiver's pace, whichever is longer, at
// least 2 ms and at most 2 s; 1 s until the first sample. The round trip is timed on packets sent
// with nothing outstanding ahead of them (at the start, after a pause, after a write-off), from the
// charge to the grant that covers it, and smoothed by a quarter per sample: grants count bytes, not
// packets, so behind lost bytes a packet's grant would seem late by however long later packets take
// to cover them. A write-off ends the timing of the packet being timed, which may be among the lost
// (or held up).
//
// The pace is how long outstanding bytes wait for a grant that returns credit: a receiver whose
// host polls every 10 ms answers in bursts 10 ms apart, however short the round trip of the packet
// that was timed. Smoothed by a quarter per sample; grants less than half a round trip after the
// last are one burst and not sampled. Credit that comes back after a write-off within 2 round trips
// answers what the write-off let go (a loss recovered) and is not sampled; later, with the sender
// refused meanwhile, it shows a receiver slower than the timeout, and the whole wait since credit
// last came back before the write-off is the sample. Without the pace, every poll of a host slower
// than the loss timeout would earn its sender a full write-off, and one more window would pile up
// at the receiver each time.
//
// Over-credit: bytes written off that were only held up (a receiver paused, or not polled, for
// longer than the loss timeout) may come back twice, once by the write-off and once by their late
// grant, so the stream may have up to the written-off amount more than its window in flight: one
// window and the probes. A grant whose total plus the offset exceeds the bytes charged shows that:
// the offset is lowered to match, so the excess does not outlive the late grants.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kiv::transport {

class StreamState;

inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_FLOOR = std::chrono::milliseconds(2);
inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_CAP = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds LOSS_TIMEOUT_INITIAL = std::chrono::seconds(1);
inline constexpr std::uint64_t LOSS_TIMEOUT_RTTS = 3;
inline constexpr std::uint64_t LOSS_TIMEOUT_PACES = 2;
inline constexpr std::chrono::nanoseconds PROBE_TIMEOUT_BASE = std::chrono::milliseconds(25);

// The loss bookkeeping of one stream's send window (monotonic nanoseconds throughout).
struct SendLoss {
    std::atomic<std::uint64_t> written_off{0};  // bytes written off so far, less corrections
    // Since when the outstanding bytes have waited for a grant: set when bytes become
    // outstanding, and whenever a grant or a write-off returns credit.
    std::atomic<std::uint64_t> waiting_since_ns{0};
    std::atomic<std::uint64_t> rtt_ns{0};   // smoothed grant round trip; 0: no sample yet
    std::atomic<std::uint64_t> pace_ns{0};  // smoothed wait for a grant; 0: no sample yet
    // Since when bytes have waited for a grant (as waiting_since_ns, but not moved by write-offs),
    // and that time as the first write-off since credit last came back found it; the count of
    // refused reservations when credit last came back; when the latest write-off was.
    std::atomic<std::uint64_t> grant_wait_since_ns{0};
    std::atomic<std::uint64_t> stall_from_ns{0};
    std::atomic<std::uint64_t> refused_at_grant{0};
    std::atomic<std::uint64_t> written_off_at_ns{0};
    // Write-offs since the receiver was last seen taking: since grants returned as much credit as
    // the write-offs since then released (the bytes written off, and the credit returned, in that
    // time).
    std::atomic<std::uint32_t> doublings{0};
    std::atomic<std::uint64_t> episode_written_off{0};
    std::atomic<std::uint64_t> episode_returned{0};
    std::atomic<std::uint32_t> packet_bytes{0};  // the credit the latest packet asked for: a probe's size
    std::atomic<std::uint64_t> attempted_at_ns{0};  // when a packet last asked for credit
    // One packet at a time is timed: the charge total its grant must reach, and when it was made.
    std::atomic<bool> probing{false};
    std::mutex probe_mu;
    std::uint64_t probe_charged = 0;
    std::uint64_t probe_at_ns = 0;
};

// The stream's current loss timeout in nanoseconds.
std::uint64_t loss_timeout_ns(const StreamState& stream) noexcept;

// On a windowed stream, once the outstanding bytes have waited for a grant for the loss timeout and
// their credit is needed: writes them all off when credit came back since the last write-off, else
// only the probe (see above). The credit goes up by what is written off (never above the window),
// the acknowledged mark likewise, and the timeout doubles. Returns the bytes written off (0 when
// nothing was due or needed, or a probe found the credit already enough for a packet).
std::uint64_t write_off_lost_credit(const StreamState& stream, std::uint64_t now_mono_ns) noexcept;

// A reservation of `bytes` is being tried: the size a probe would let through.
void note_tx_attempt(const StreamState& stream, std::uint32_t bytes, std::uint64_t now_mono_ns) noexcept;

// How long until write_off_lost_credit would write something off: none when nothing is
// outstanding, 0 when it is due now.
std::optional<std::uint64_t> write_off_due_in_ns(const StreamState& stream, std::uint64_t now_mono_ns) noexcept;

// After a reservation of `bytes` that found `charged_before` bytes charged: starts the wait when
// nothing was outstanding, and times this packet when no other is being timed.
void note_tx_charge(const StreamState& stream, std::uint64_t charged_before, std::uint32_t bytes,
                    std::uint64_t now_mono_ns) noexcept;

// A grant's total: the acknowledged mark rises to min(charged, consumed + written off) and the
// credit by the difference, never above the window; a grant at or below the mark returns nothing.
// Safe against concurrent senders, grants and write-offs (compare-and-swap throughout).
void acknowledge_consumed(const StreamState& stream, std::uint64_t consumed, std::uint64_t now_mono_ns) noexcept;

}  // namespace kiv::transport
