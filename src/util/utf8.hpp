#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::utf8 {

// True when the bytes are well-formed UTF-8 (simdjson's validator).
bool valid(const char* data, std::size_t len) noexcept;
inline bool valid(std::string_view s) noexcept { return valid(s.data(), s.size()); }

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD,
// for showing outside bytes (paths, ids) in messages.
std::string lossy(std::string_view s);

}  // namespace kiv::utf8
