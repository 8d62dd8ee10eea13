#pragma once
// Monotonic and wall clocks. Readings saturate instead of wrapping; a wall clock
// before 1970 reads 0.
#include <chrono>
#include <cstdint>

namespace kiv::clock {

inline constexpr std::uint64_t kNsPerSec = 1'000'000'000;

// Nanoseconds of the monotonic clock (arbitrary origin).
std::uint64_t mono_ns() noexcept;
// Wall clock since the UNIX epoch.
std::uint64_t unix_ns() noexcept;
std::uint64_t unix_us() noexcept;
std::uint64_t unix_secs() noexcept;

// The monotonic clock on std::chrono::steady_clock's timeline, read at scheduler-tick resolution: it
// trails steady_clock::now() by at most one tick (a few milliseconds) and costs a fraction of it. For
// hot paths that compare ages of seconds.
std::chrono::steady_clock::time_point coarse_steady_now() noexcept;

}  // namespace kiv::clock
