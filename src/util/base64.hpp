#pragma once
// Strict standard base64 (RFC 4648 alphabet, "=" padding required and canonical,
// unused bits of the last symbol must be zero). Decoding reports exactly what is wrong.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::base64 {

struct DecodeError {
    enum class Kind : std::uint8_t {
        InvalidSymbol,      // a byte outside the alphabet, or "=" where no padding may stand
        InvalidLength,      // a final group of a single symbol
        InvalidLastSymbol,  // nonzero unused bits in the last symbol
        InvalidPadding,     // padding absent, short or surplus
    };
    Kind kind;
    std::uint8_t symbol = 0;   // InvalidSymbol, InvalidLastSymbol
    std::size_t offset = 0;    // InvalidSymbol, InvalidLastSymbol
    std::size_t length = 0;    // InvalidLength

    std::string display() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view s) {
    return encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The decoded size is at most 3/4 of the text, so the allocation is bounded by the input.
// May throw std::bad_alloc for absurdly large inputs; callers at a boundary catch it.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace kiv::base64
