#pragma once
// The window grant: a receiver's running total of bytes taken in on a stream (payload plus 80 per
// packet), which returns send credit to the stream's sender. 16 bytes: stream id, then the total,
// both u64 little-endian.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kiv::transport {
class StreamState;
}

namespace kiv::mesh {

inline constexpr std::size_t kWindowGrantSize = 16;
// The header stream id of a grant packet.
inline constexpr std::uint64_t kGrantStreamId = UINT64_MAX;

struct WindowGrant {
    std::uint64_t stream_id = 0;
    std::uint64_t consumed = 0;
};

std::array<std::uint8_t, kWindowGrantSize> encode_window_grant(const WindowGrant& grant) noexcept;
// Only an event of exactly 16 bytes is a grant.
std::optional<WindowGrant> decode_window_grant(std::span<const std::uint8_t> event) noexcept;

// Counts the grant on the stream and, on a windowed stream, returns the credit it covers
// (transport::acknowledge_consumed: the total plus what the sender wrote off as lost).
void apply_window_grant(const transport::StreamState& stream, std::uint64_t consumed) noexcept;

}  // namespace kiv::mesh
