#pragma once
// Ordering of adapter position ids: "ms-seq" stream ids numerically, plain decimal
// numbers numerically, anything else bytewise. Nothing here allocates.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kiv::consumer {

// Reads an unsigned decimal: not empty, one optional leading "+", ASCII digits only,
// leading zeros allowed, no value above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX) noexcept;

// Splits at the first "-" and reads both halves with parse_unsigned.
std::optional<std::pair<std::uint64_t, std::uint64_t>> split_redis_id(std::string_view id) noexcept;

std::strong_ordering compare_stream_ids(std::string_view a, std::string_view b) noexcept;

}  // namespace kiv::consumer
