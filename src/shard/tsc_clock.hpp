#pragma once
// A cheaper reading of the monotonic clock for insertion timestamps: the processor's time-stamp
// counter scaled to nanoseconds. The scale is measured against the monotonic clock over the
// first kCalibrationNs of use; until then, and on machines whose counter the kernel does not
// use as its own clock source (not invariant, not synchronised), readings come from the
// monotonic clock itself. Readings are on the monotonic clock's timeline: the counter takes over
// where the monotonic clock stood at the end of calibration.
#include <cstdint>

namespace kiv::tsc {

inline constexpr std::uint64_t kCalibrationNs = 50'000'000;

// Nanoseconds on the monotonic clock's timeline. Callers that need strictly increasing values
// make them so themselves: a reading may trail an earlier one by the counters' skew between
// processors (nanoseconds), and once by the few microseconds calibration takes to finish.
std::uint64_t now_ns() noexcept;

enum class Source { Pending, Counter, Monotonic };
// Where readings come from: Pending before and during calibration, then Counter, or Monotonic
// for good where the counter cannot be used.
Source source() noexcept;

}  // namespace kiv::tsc
