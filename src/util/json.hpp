#pragma once
// JSON helpers over nlohmann::json for outside input: bounded nesting, exact
// equality (1 and 1.0 differ), compact output with object members sorted by key.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::json {

using Json = nlohmann::json;

// The nesting limit for every reader of outside input.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text. Fails with the reader's message, or with
// "recursion limit exceeded" when arrays/objects nest deeper than max_depth. Every byte
// counts: a NUL after the value is refused like any other character after it.
std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// nlohmann's lexer takes a NUL byte for the end of the input, so on its own it reads
// "1\0junk" as the value 1. Every reader that hands it outside text asks this after a
// successful read: the offset of the first NUL, which then stands after the value.
std::optional<std::size_t> find_nul(std::string_view text) noexcept;

// What the reader says about that NUL: what it says about any other character after the
// value, kNulAfterValue followed by " at line L column C" (lines from 1, the column counting
// the characters read on the line, the NUL included).
inline constexpr std::string_view kNulAfterValue = "trailing characters";
std::string nul_after_value_message(std::string_view text, std::size_t offset);

// The reader's fault in this system's words, without the JSON library's internal prefix
// ("[json.exception.parse_error.101] ...") or position: "trailing characters" for anything after
// the value, "EOF while parsing a value" for a text that ends early, else the reader's own
// description ("syntax error while parsing object key - invalid literal; last read: 'x'").
std::string reader_fault(const nlohmann::json::exception& e);
// reader_fault followed by " at line L column C" when the reader gave a position.
std::string reader_message(const nlohmann::json::exception& e);

// Exact JSON equality: same type and value; integers and floats never compare equal,
// signed and unsigned integers compare by value; objects compare member-wise.
bool exact_equal(const Json& a, const Json& b) noexcept;

// Nesting depth of a value (a scalar is 0, [] is 1). Stops counting past `limit`.
std::size_t depth(const Json& v, std::size_t limit = kMaxDepth + 1) noexcept;

// Compact text, object members sorted by key. Fails on strings that are not valid UTF-8.
std::expected<std::string, std::string> dump_compact(const Json& v);

}  // namespace kiv::json
