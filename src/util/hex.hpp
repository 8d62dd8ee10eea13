#pragma once
// Lower-case hex encoding and strict decoding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::hex {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view s) {
    return encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
// Accepts upper and lower case; refuses odd lengths and non-hex characters.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// Decodes exactly out.size() bytes (text must be 2 * out.size() long).
bool decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace kiv::hex
