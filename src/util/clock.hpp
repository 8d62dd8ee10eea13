#pragma once
// Monotonic and wall clocks. Readings saturate instead of wrapping; a wall clock
// before 1970 reads 0.
#include <cstdint>

namespace kiv::clock {

// Nanoseconds of the monotonic clock (arbitrary origin).
std::uint64_t mono_ns() noexcept;
// Wall clock since the UNIX epoch.
std::uint64_t unix_ns() noexcept;
std::uint64_t unix_us() noexcept;
std::uint64_t unix_secs() noexcept;

}  // namespace kiv::clock
