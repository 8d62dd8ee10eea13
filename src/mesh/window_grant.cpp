#include "mesh/window_grant.hpp"

#include "transport/packet.hpp"
#include "transport/stream_state.hpp"
#include "util/clock.hpp"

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
    transport::acknowledge_consumed(s, consumed, clock::mono_ns());
}

}  // namespace kiv::mesh
