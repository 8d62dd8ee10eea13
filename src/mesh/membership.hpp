#pragma once
// The channel membership messages (subprotocol 0x0A00): a subscriber's Subscribe and Unsubscribe
// requests and the publisher's Ack. One message per event; integers little-endian; byte 0 is the
// kind (0 Subscribe, 1 Unsubscribe, 2 Ack).
//
//   Subscribe:   kind | request id u64 | name length u8 | name | token length u16 | token
//                | queue-group length u8 | queue-group name      (the last two only with a group)
//   Unsubscribe: kind | request id u64 | name length u8 | name
//   Ack:         kind | request id u64 | accepted u8 (0/1) | reason u8 (0 none, 1..4)
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "mesh/channel_name.hpp"
#include "util/bytes.hpp"

namespace kiv::mesh::membership {

// Why a publisher refused a Subscribe; the values are the wire codes (0 on the wire is "no reason").
enum class AckReason : std::uint8_t {
    Unauthorized = 1,     // visibility, capability filter or token check failed
    UnknownChannel = 2,   // the channel is not registered at the publisher
    RateLimited = 3,      // the requester is blocked after repeated refusals
    TooManyChannels = 4,  // the requester is on the most channels a peer may join
};

// "Some(Unauthorized)", ..., or "None": the form the requester's refusal text carries.
std::string_view reason_debug(std::optional<AckReason> reason) noexcept;

struct Subscribe {
    std::uint64_t request_id = 0;
    ChannelName channel;
    std::optional<Bytes> token;  // sent as given; the publisher decides what it is worth
    std::optional<std::string> queue_group;
};

struct Unsubscribe {
    std::uint64_t request_id = 0;
    ChannelName channel;
};

struct MembershipAck {
    std::uint64_t request_id = 0;
    bool accepted = false;
    std::optional<AckReason> reason;
};

using MembershipMessage = std::variant<Subscribe, Unsubscribe, MembershipAck>;

// Why a message was refused; only ever dropped, the text is for tests and debugging.
struct DecodeError {
    std::string_view reason;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The wire form. A Subscribe always carries its token length (0 without a token); its queue-group
// part is written only when a group is given, with at most the group's first 255 bytes.
Bytes encode(const MembershipMessage& message);

std::expected<MembershipMessage, DecodeError> decode(std::span<const std::uint8_t> bytes);

}  // namespace kiv::mesh::membership
