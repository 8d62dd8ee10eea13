#pragma once
// The resident memory of a test process, for checks that a flood leaves it bounded. Sanitizer
// trees hold freed memory back, so there such checks say nothing (kResidentMemoryMeaningful).
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "support/sanitized.hpp"

namespace kiv::test {

inline constexpr bool kResidentMemoryMeaningful = !kSanitized;

// Of the process with that pid (of this one without).
inline std::uint64_t resident_bytes(pid_t pid = 0) {
    std::ifstream statm(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kiv::test
