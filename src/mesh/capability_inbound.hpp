#pragma once
// The receiving side of capability announcements: whether to believe one, what to learn from it
// (the announcing node's entity and subnet, a route to it), passing it on, and indexing it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mesh/dispatch_ctx.hpp"

namespace kiv::mesh {

// Announcements are passed on only while their hop count is below this.
inline constexpr std::uint8_t kMaxAnnouncementHops = 15;
// The longest a received announcement lives in the index, whatever lifetime it claims (the claim
// is signed, so the copy passed on keeps it): an hour, twelve times what a node gives its own.
inline constexpr std::uint32_t kMaxReceivedAnnouncementTtlSecs = 3600;
// Records of the announcements taken (to drop later copies) are kept for minutes, and fresh
// identities cost an attacker nothing: past twice this many, the oldest go down to this many.
inline constexpr std::size_t kMaxAnnouncementsSeen = 65'536;

// Handles one event of a capability-announcement packet that arrived on the session of peer
// `sender` (0 when the session belongs to no peer). Runs on the receive task; every refusal is
// silent and leaves no record, so a later valid copy is still taken.
void handle_capability_announcement(std::span<const std::uint8_t> event, std::uint64_t sender, DispatchCtx& ctx);

// Keeps the `keep` records accepted last (about: records accepted at the same instant go or stay
// together).
void trim_announcements_seen(AnnouncementSeen& seen, std::size_t keep);

}  // namespace kiv::mesh
