#pragma once
// The JSON texts of kiv_poll: the response and the fallback written when it does not fit.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "event/event.hpp"

namespace kiv::ffi {

// {"count","events","has_more","next_id","parse_errors"}, compact, keys ascending. Each payload
// that parses as JSON (within the nesting limit) is written back from its parsed form; any other
// UTF-8 payload as a JSON string; a payload that is neither is left out. nullopt if writing fails.
std::optional<std::string> render_poll_response(const std::vector<StoredEvent>& events, bool has_more,
                                                const std::optional<std::string>& next_id);

// {"buffer_too_small":true,...} with the request's own cursor, so the caller can poll again.
std::string render_poll_fallback(std::size_t events_dropped, const std::optional<std::string>& request_cursor);

// Used when even the fallback cannot be written.
inline constexpr std::string_view kFixedFallback =
    R"({"events":[],"next_id":null,"has_more":true,"count":0,"parse_errors":0,"buffer_too_small":true})";

}  // namespace kiv::ffi
