#pragma once
// Counter arithmetic that stops at the top of the range instead of wrapping.
#include <cstdint>
#include <limits>

namespace kiv::sat {

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return b > max - a ? max : a + b;
}

}  // namespace kiv::sat
