#pragma once
// Send credit held by lost packets. A receiver returns credit with window grants that carry its
// running total of bytes taken in (payload plus 80 per packet); nothing is retransmitted, so the
// bytes of a packet lost on the way (or refused as too old) are never taken in and no grant ever
// returns them. Left alone, every loss would shrink the window for good until the stream stalls.
//
// So the sender writes them off: once bytes have stayed unacknowledged for a loss timeout, with no
// grant returning credit meanwhile, all bytes still outstanding go back to the credit and are
// added to a written-off total. Every later grant counts as its total plus that offset (the
// receiver's total never includes the lost bytes), still never beyond the bytes charged.
//
// The loss timeout is 3 x the grant round trip, at least 2 ms and at most 2 s; 1 s until the first
// sample. The round trip is timed on packets sent with nothing outstanding ahead of them (at the
// start, after a pause, after a write-off), from the charge to the grant that covers it, and
// smoothed by a quarter per sample: grants count bytes, not packets, so behind lost bytes a
// packet's grant would seem late by however long later packets take to cover them. Each write-off
// that follows another with no grant returning credit in between doubles the timeout, up to 2 s.
//
// Over-credit: bytes written off that were only held up (a receiver paused for longer than the
// loss timeout) may come back twice, once by the write-off and once by their late grant, so the
// stream may have up to the written-off amount more than its window in flight. A grant whose total
// plus the offset exceeds the bytes charged shows that: the offset is lowered to match, so the
// excess does not outlive the late grants.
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

// The loss bookkeeping of one stream's send window (monotonic nanoseconds throughout).
struct SendLoss {
    std::atomic<std::uint64_t> written_off{0};  // bytes written off so far, less corrections
    // Since when the outstanding bytes have waited for a grant: set when bytes become
    // outstanding, and whenever a grant or a write-off returns credit.
    std::atomic<std::uint64_t> waiting_since_ns{0};
    std::atomic<std::uint64_t> rtt_ns{0};  // smoothed grant round trip; 0: no sample yet
    std::atomic<std::uint32_t> doublings{0};
    // One packet at a time is timed: the charge total its grant must reach, and when it was made.
    std::atomic<bool> probing{false};
    std::mutex probe_mu;
    std::uint64_t probe_charged = 0;
    std::uint64_t probe_at_ns = 0;
};

// The stream's current loss timeout in nanoseconds.
std::uint64_t loss_timeout_ns(const StreamState& stream) noexcept;

// On a windowed stream, writes off the outstanding bytes if they have waited for a grant for the
// loss timeout: the credit goes up by them (never above the window), the acknowledged mark to the
// bytes charged. Returns the bytes written off (0 when nothing was due).
std::uint64_t write_off_lost_credit(const StreamState& stream, std::uint64_t now_mono_ns) noexcept;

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
