#pragma once
// Text helpers the filter's readers and matchers share: splitting a path, comparing names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kiv::consumer {

// Calls fn(segment) for each "."-separated segment; stops early when fn returns false.
template <class Fn>
bool for_each_segment(std::string_view path, Fn&& fn) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        if (!fn(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Byte equality of two texts of the same length, inline: member names are short, and a call
// to memcmp costs more than comparing them.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    auto load8 = [](const char* q) {
        std::uint64_t v;
        std::memcpy(&v, q, 8);
        return v;
    };
    auto load4 = [](const char* q) {
        std::uint32_t v;
        std::memcpy(&v, q, 4);
        return v;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (load8(a + i) != load8(b + i)) return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

}  // namespace kiv::consumer
