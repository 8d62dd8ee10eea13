/*
 * Reads the Linux clocks through clock_gettime and folds seconds and nanoseconds into one value.
 * The readings returned as integers are 0 when the call fails or the seconds are negative.
 */
#include "util/clock.hpp"

#include <ctime>

namespace kiv::clock {
namespace {

std::uint64_t read_ns(clockid_t id) noexcept {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0 || ts.tv_sec < 0) return 0;
    const auto secs = static_cast<unsigned __int128>(ts.tv_sec);
    // The product needs more than 64 bits once the seconds pass about 18.4 billion, so it is
    // formed in 128 bits and then capped.
    const unsigned __int128 ns = secs * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::uint64_t mono_ns() noexcept { return read_ns(CLOCK_MONOTONIC); }
std::uint64_t unix_ns() noexcept { return read_ns(CLOCK_REALTIME); }
std::uint64_t unix_us() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
std::uint64_t unix_secs() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec);
}

std::chrono::steady_clock::time_point coarse_steady_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Comparable with steady_clock::now() because that clock reads CLOCK_MONOTONIC on Linux.
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace kiv::clock
