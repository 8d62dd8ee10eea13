/*
 * Reads numeric position ids and orders them by value, so that "9-0" sorts before "10-0" although
 * a byte comparison would reverse them. The comparison tries stream ids, then plain decimals, then
 * raw bytes, and a numeric step decides only when both sides parse.
 */
#include "consumer/stream_id.hpp"

namespace kiv::consumer {
namespace {

template <class U>
std::optional<U> parse_decimal(std::string_view text, U max) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    U value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const U digit = static_cast<U>(c - '0');
        // Tests before multiplying instead of letting value wrap: with max 255 and value 25, digit
        // 5 gives 25 > 25 and passes, digit 6 gives 25 > 24 and is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) noexcept {
    return parse_decimal<std::uint64_t>(text, max);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> split_redis_id(std::string_view id) noexcept {
    const auto dash = id.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto ms = parse_unsigned(id.substr(0, dash));
    if (!ms) return std::nullopt;
    auto seq = parse_unsigned(id.substr(dash + 1));
    if (!seq) return std::nullopt;
    return std::pair{*ms, *seq};
}

std::strong_ordering compare_stream_ids(std::string_view a, std::string_view b) noexcept {
    if (auto ra = split_redis_id(a)) {
        if (auto rb = split_redis_id(b)) return *ra <=> *rb;
    }
    using U128 = unsigned __int128;
    // 128 bits let plain decimals above UINT64_MAX still compare by value.
    constexpr U128 kMax128 = ~U128{0};
    if (auto na = parse_decimal<U128>(a, kMax128)) {
        if (auto nb = parse_decimal<U128>(b, kMax128)) return *na <=> *nb;
    }
    // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace kiv::consumer
