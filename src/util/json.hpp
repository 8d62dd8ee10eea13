#pragma once
// JSON helpers over nlohmann::json for outside input: bounded nesting, exact
// equality (1 and 1.0 differ), compact output with object members sorted by key.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::json {

using Json = nlohmann::json;

// The nesting limit for every reader of outside input.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text. Fails with the reader's message, or with
// "recursion limit exceeded" when arrays/objects nest deeper than max_depth.
std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// Exact JSON equality: same type and value; integers and floats never compare equal,
// signed and unsigned integers compare by value; objects compare member-wise.
bool exact_equal(const Json& a, const Json& b) noexcept;

// Nesting depth of a value (a scalar is 0, [] is 1). Stops counting past `limit`.
std::size_t depth(const Json& v, std::size_t limit = kMaxDepth + 1) noexcept;

// Compact text, object members sorted by key. Fails on strings that are not valid UTF-8.
std::expected<std::string, std::string> dump_compact(const Json& v);

}  // namespace kiv::json
