#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::utf8 {

// True when the bytes are well-formed UTF-8 (simdjson's validator).
bool valid(const char* data, std::size_t len) noexcept;
inline bool valid(std::string_view s) noexcept { return valid(s.data(), s.size()); }

// Where a text stops being well-formed UTF-8: `index` is the first byte of the bad sequence;
// `length` is how many bytes make up the invalid sequence, or nothing when the text ends in
// the middle of a sequence that could still have been completed.
struct Utf8Error {
    std::size_t index = 0;
    std::optional<std::size_t> length;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Nothing for well-formed text, else the first fault.
std::optional<Utf8Error> first_error(std::string_view s) noexcept;

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD,
// for showing outside bytes (paths, ids) in messages.
std::string lossy(std::string_view s);

// The Unicode scalar that starts at byte i (i < s.size()), or U+FFFD when the bytes there do
// not start a well-formed sequence. `len` receives the bytes consumed (1 for a malformed start).
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t* len = nullptr) noexcept;

// The UTF-8 form of a scalar value (U+FFFD for a surrogate or a value above U+10FFFF).
std::string encode(char32_t c);

}  // namespace kiv::utf8
