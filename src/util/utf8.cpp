/*
 * Checks, repairs, decodes and encodes UTF-8. The simdjson validator judges whole texts and,
 * through sequence_at, the single sequences that lossy and scalar_at work on. first_error walks
 * the bytes with its own ranges once validation fails, because it must also tell a broken sequence
 * from one cut short.
 */
#include "util/utf8.hpp"

#include <simdjson.h>

namespace kiv::utf8 {

bool valid(const char* data, std::size_t len) noexcept { return simdjson::validate_utf8(data, len); }

namespace {

// The length of the well-formed sequence starting at byte i, or 0 when there is none.
std::size_t sequence_at(std::string_view s, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits give only a candidate length: C0 80 passes as two bytes here and is rejected
    // by valid below.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The bounds test must precede valid, which would otherwise read past the end.
    return len != 0 && i + len <= s.size() && valid(s.data() + i, len) ? len : 0;
}

}  // namespace

std::optional<Utf8Error> first_error(std::string_view s) noexcept {
    if (valid(s)) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Lead byte: the sequence width and the range its second byte must fall in
        // (narrower for E0, ED, F0 and F4, which exclude overlongs, surrogates and
        // values above U+10FFFF).
        std::size_t width = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            width = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            width = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            width = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Continuation bytes, C0, C1 and F5 upward cannot start a sequence, so the fault is
            // one byte long.
            return Utf8Error{i, 1};
        }
        for (std::size_t k = 1; k < width; ++k) {
            // Every byte so far was in range: E2 82 at the end of the text gives no length.
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            const unsigned cont = b[i + k];
            const bool ok = k == 1 ? (cont >= lo && cont <= hi) : (cont >= 0x80 && cont <= 0xBF);
            // k counts the bytes accepted before the bad one: E2 82 41 gives length 2, leaving 41
            // outside the fault.
            if (!ok) return Utf8Error{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::string lossy(std::string_view s) {
    if (valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        if (const std::size_t len = sequence_at(s, i); len != 0) {
            out.append(s, i, len);
            i += len;
        } else {
            // Moves on by a single byte, so a cut-off E2 82 yields two replacement characters.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

char32_t scalar_at(std::string_view s, std::size_t i, std::size_t* len) noexcept {
    const std::size_t n = sequence_at(s, i);
    // Reporting 1 for a malformed start keeps a caller that steps by len moving forward.
    if (len != nullptr) *len = n == 0 ? 1 : n;
    if (n == 0) return U'\uFFFD';
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

std::string encode(char32_t c) {
    // Substituted before the width is chosen, so the replacement takes the three-byte branch.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 splits into 3 and 0x29, giving C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace kiv::utf8
