/*
 * Checks base64 in both directions: encoding against known texts and round trips, decoding against
 * exact results or exact error texts. decode_text folds success and failure into one string, so a
 * single table can hold both. Decoding is strict, and the order in which faults are found is fixed
 * by the expected messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base64.hpp"

using namespace kiv;

namespace {

std::string decode_text(std::string_view text) {
    auto r = base64::decode(text);
    if (!r) return "ERR " + r.error().display();
    return std::string(r->begin(), r->end());
}

}  // namespace

TEST(Base64, RoundTripsEveryTailLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(base64::encode(std::span<const std::uint8_t>()), "");
    for (std::size_t n = 0; n <= 7; ++n) {
        std::string s = all.substr(100, n);
        std::string enc = base64::encode(s);
        // Each started group of three bytes gives four characters: n = 4 gives 4 * (6 / 3) = 8.
        EXPECT_EQ(enc.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(decode_text(enc), s);
    }
    EXPECT_EQ(decode_text(base64::encode(all)), all);
    EXPECT_EQ(base64::encode(std::string_view("{}")), "e30=");
    EXPECT_EQ(base64::encode(std::string_view("{\"3\":\"5-0\"}")), "eyIzIjoiNS0wIn0=");
    // These bytes produce both + and /, the two characters in which the standard and URL-safe
    // alphabets differ.
    EXPECT_EQ(base64::encode(std::string_view("\xfb\xff")), "+/8=");
}

TEST(Base64, StrictDecodingNamesTheFault) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Symbols are reported by their decimal character code. In "Zh==" the h stands for 33, binary
    // 100001; one byte uses only its top two bits, and the leftover 0001 must be zero, so the text
    // is refused.
    const Case cases[] = {
        {"", ""},
        {"e30=", "{}"},
        {"Zm9vYg==", "foob"},
        {"e30", "ERR Invalid padding"},
        {"Zm9vYg=", "ERR Invalid padding"},
        {"Zm9vYg===", "ERR Invalid padding"},
        {"Zm9vYmE", "ERR Invalid padding"},
        {"Zm9vYmE==", "ERR Invalid padding"},
        {"Zm9vY", "ERR Invalid input length: 5"},
        {"Zm9vY===", "ERR Invalid input length: 5"},
        {"Zm9v=", "ERR Invalid symbol 61, offset 4."},
        {"====", "ERR Invalid symbol 61, offset 0."},
        {"Zg=a", "ERR Invalid symbol 61, offset 2."},
        {"Zg==Zm9v", "ERR Invalid symbol 61, offset 2."},
        {"Zg=*", "ERR Invalid symbol 42, offset 3."},
        {"Zm 9v", "ERR Invalid symbol 32, offset 2."},
        {"Zm9v\n", "ERR Invalid symbol 10, offset 4."},
        {"-_8=", "ERR Invalid symbol 45, offset 0."},
        {"+_8=", "ERR Invalid symbol 95, offset 1."},
        {"Zh==", "ERR Invalid last symbol 104, offset 1."},
        {"Zm9=", "ERR Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.text), c.want) << c.text;
}
