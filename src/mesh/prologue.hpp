#pragma once
// The 32 bytes every mesh handshake mixes into its Noise transcript: a fixed label, then the
// initiator's and the responder's node ids reduced to their low 32 bits, each as a u64 LE. Both
// sides build it on their own; any difference makes the responder's read of message 1 fail.
#include <array>
#include <cstdint>
#include <string_view>

namespace kiv::mesh {

inline constexpr std::string_view kHandshakeLabel = "kiv-mesh-hshake1";
static_assert(kHandshakeLabel.size() == 16);

using Prologue = std::array<std::uint8_t, 32>;

Prologue handshake_prologue(std::uint64_t initiator_id, std::uint64_t responder_id) noexcept;

}  // namespace kiv::mesh
