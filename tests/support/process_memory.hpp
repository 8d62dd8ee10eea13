#pragma once
// The resident memory of this test process, for checks that a flood leaves it bounded. Sanitizer
// trees hold freed memory back, so there such checks say nothing (kResidentMemoryMeaningful).
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "support/sanitized.hpp"

namespace kiv::test {

inline constexpr bool kResidentMemoryMeaningful = !kSanitized;

inline std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kiv::test
