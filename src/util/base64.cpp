/*
 * Converts between bytes and padded base64, leaving the conversion itself to libsodium. decode()
 * scans the text first, because libsodium reports only success or failure: it locates the padding,
 * then checks the group length, the padding count and the last symbol's spare bits, and the first
 * failed check decides the error. Those checks also fix the exact output size before anything is
 * allocated.
 */
#include "util/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace kiv::base64 {
namespace {

// Value of a standard-alphabet symbol, or -1.
int symbol_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string DecodeError::display() const {
    switch (kind) {
        case Kind::InvalidSymbol:
            return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
        case Kind::InvalidLength:
            return fmt::format("Invalid input length: {}", length);
        case Kind::InvalidLastSymbol:
            return fmt::format("Invalid last symbol {}, offset {}.", symbol, offset);
        case Kind::InvalidPadding:
            return "Invalid padding";
    }
    return "Invalid padding";
}

std::string encode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    // The length macro counts the terminating NUL: 4 bytes give 9 here, 8 symbols plus the NUL.
    const std::size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(cap - 1);  // drop the terminating NUL
    return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
    using K = DecodeError::Kind;
    // Symbols run up to the first "="; from there on only "=" may follow.
    std::size_t symbols = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            symbols = i;
            break;
        }
        if (symbol_value(c) < 0) return std::unexpected(DecodeError{K::InvalidSymbol, c, i, 0});
    }
    for (std::size_t i = symbols; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') continue;
        if (symbol_value(c) < 0) return std::unexpected(DecodeError{K::InvalidSymbol, c, i, 0});
        // Data after padding: the padding stood where none may stand.
        return std::unexpected(DecodeError{K::InvalidSymbol, '=', symbols, 0});
    }
    const std::size_t padding = text.size() - symbols;
    const std::size_t rem = symbols % 4;
    // A whole number of groups takes no padding, so "AAAA=" fails on the "=" at offset 4. The same
    // branch refuses "=" alone, at offset 0.
    if (rem == 0 && padding > 0) return std::unexpected(DecodeError{K::InvalidSymbol, '=', symbols, 0});
    if (rem == 1) return std::unexpected(DecodeError{K::InvalidLength, 0, 0, symbols});
    const std::size_t want_padding = rem == 0 ? 0 : 4 - rem;
    if (padding != want_padding) return std::unexpected(DecodeError{K::InvalidPadding});
    if (rem != 0) {
        const auto last = static_cast<unsigned char>(text[symbols - 1]);
        // Two symbols carry 12 bits for one byte, leaving 4 spare; three carry 18 for two bytes,
        // leaving 2. "QQ==" passes since Q is 16, while "QR==" fails since R is 17 and sets the
        // lowest bit.
        const int unused_mask = rem == 2 ? 0x0f : 0x03;
        if ((symbol_value(last) & unused_mask) != 0)
            return std::unexpected(DecodeError{K::InvalidLastSymbol, last, symbols - 1, 0});
    }

    // Three bytes per full group, plus rem - 1 for a partial one: "TWE=" has 3 symbols and gives 0
    // + 2 bytes.
    std::vector<std::uint8_t> out(symbols / 4 * 3 + (rem == 0 ? 0 : rem - 1));
    if (out.empty()) return out;
    std::size_t written = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        written != out.size())
        return std::unexpected(DecodeError{K::InvalidPadding});  // unreachable after the checks above
    return out;
}

}  // namespace kiv::base64
