#pragma once
// The hosts' channel texts and what the channel entries hand back: a channel registration
// (ChannelConfigInput), the options of a publish (PublishConfigInput), the publish report as JSON,
// and the one mapping from a failed channel operation to a C code.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "event/error.hpp"
#include "mesh/channel_config.hpp"
#include "mesh/publish.hpp"

namespace kiv::ffi {

// An object, or an array of exactly eight values in the order name, visibility, reliable,
// require_token, priority, max_rate_pps, publish_caps, subscribe_caps (null meaning absent;
// name is required). Any JSON, type or range fault: KIV_ERR_INVALID; then an invalid name or an
// unknown visibility word: KIV_ERR_CHANNEL. The text must already be known to be UTF-8.
std::expected<mesh::ChannelConfig, std::int32_t> read_channel_config(std::string_view text) noexcept;

// An object, or an array of exactly three values: reliability, on_failure, max_inflight (null
// meaning absent). Any JSON, type or range fault: KIV_ERR_INVALID; then a reliability or
// on_failure word other than the accepted ones (compared exactly): KIV_ERR_CHANNEL.
std::expected<mesh::PublishConfig, std::int32_t> read_publish_config(std::string_view text) noexcept;

// KIV_ERR_UNAUTHORIZED for a Connection error "membership request rejected: " whose rest, with
// Unicode white space trimmed from both ends, is exactly "Some(Unauthorized)"; KIV_ERR_CHANNEL
// for everything else.
std::int32_t adapter_err_to_channel_code(const AdapterError& error) noexcept;

// {"attempted":n,"delivered":n,"errors":[{"node_id":n,"message":"..."}]} in that key order,
// compact. Throws when the text cannot be made (memory, a message that is not UTF-8).
std::string to_publish_report_json(const mesh::PublishReport& report);

}  // namespace kiv::ffi
