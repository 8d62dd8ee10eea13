/*
 * Does duration arithmetic that clamps at both ends: negative inputs become zero before any
 * calculation, and results too large for the type become its maximum. Products are formed in 128
 * bits, while sums and deadlines are compared with the remaining room before adding, since signed
 * overflow would be undefined.
 */
#include "mesh/config.hpp"

#include <limits>

namespace kiv::mesh {
namespace {

using Rep = Duration::rep;
constexpr Rep kMaxRep = std::numeric_limits<Rep>::max();

Rep non_negative(Duration d) noexcept { return d.count() < 0 ? 0 : d.count(); }

}  // namespace

Duration saturating_mul(Duration d, std::uint64_t k) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(non_negative(d)) * k;
    return Duration(p > static_cast<unsigned __int128>(kMaxRep) ? kMaxRep : static_cast<Rep>(p));
}

Duration saturating_add(Duration a, Duration b) noexcept {
    const Rep x = non_negative(a);
    const Rep y = non_negative(b);
    // y lies between 0 and kMaxRep, so the subtraction cannot overflow: with y = 10, any x above
    // kMaxRep - 10 clamps.
    return Duration(x > kMaxRep - y ? kMaxRep : x + y);
}

Duration from_millis(std::uint64_t ms) noexcept {
    // 5 ms becomes 5,000,000 ns.
    return saturating_mul(Duration(1'000'000), ms);
}

std::uint64_t saturating_nanos(Duration d, std::uint64_t k) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(non_negative(d)) * k;
    return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(p);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, Duration d) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto left = Clock::time_point::max() - from;  // room before the clock's end
    const auto step = std::chrono::duration_cast<Clock::duration>(Duration(non_negative(d)));
    // The sum is formed only when it stays below the clock's maximum.
    return step >= left ? Clock::time_point::max() : from + step;
}

std::chrono::steady_clock::time_point deadline_after(Duration d) noexcept {
    return deadline_after(std::chrono::steady_clock::now(), d);
}

}  // namespace kiv::mesh
