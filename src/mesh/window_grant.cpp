#include "mesh/window_grant.hpp"

#include <algorithm>
#include <limits>

#include "transport/packet.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh {

std::array<std::uint8_t, kWindowGrantSize> encode_window_grant(const WindowGrant& grant) noexcept {
    std::array<std::uint8_t, kWindowGrantSize> out{};
    transport::put_u64(out.data(), grant.stream_id);
    transport::put_u64(out.data() + 8, grant.consumed);
    return out;
}

std::optional<WindowGrant> decode_window_grant(std::span<const std::uint8_t> event) noexcept {
    if (event.size() != kWindowGrantSize) return std::nullopt;
    return WindowGrant{transport::get_u64(event.data()), transport::get_u64(event.data() + 8)};
}

void apply_window_grant(const transport::StreamState& s, std::uint64_t consumed) noexcept {
    s.credit_grants_received.fetch_add(1, std::memory_order_relaxed);
    if (s.tx_window == 0) return;
    // A peer can only acknowledge what was sent: the mark never passes the bytes charged.
    const std::uint64_t target = std::min(s.bytes_reserved.load(std::memory_order_acquire), consumed);
    std::uint64_t mark = s.bytes_acknowledged.load(std::memory_order_acquire);
    do {
        if (mark >= target) return;  // an older grant, or a newer one got here first
    } while (!s.bytes_acknowledged.compare_exchange_weak(mark, target, std::memory_order_acq_rel,
                                                         std::memory_order_acquire));
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t delta = std::min(target - mark, kU32Max);
    std::uint32_t credit = s.tx_credit.load(std::memory_order_relaxed);
    std::uint32_t raised = 0;
    do {
        raised = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{credit} + delta, s.tx_window));
        raised = std::max(raised, credit);  // a refund may have pushed the credit above the window
    } while (!s.tx_credit.compare_exchange_weak(credit, raised, std::memory_order_acq_rel, std::memory_order_relaxed));
    s.credit_returned.notify_all();
}

}  // namespace kiv::mesh
