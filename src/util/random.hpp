#pragma once
// Kernel random bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::random {

// Fills the buffer from getrandom(2), retrying EINTR and short reads. False when the kernel refuses.
[[nodiscard]] bool fill(std::span<std::uint8_t> out) noexcept;
// As fill, but a failure ends the process with "FATAL: random source failed while <what>".
void fill_or_fatal(std::span<std::uint8_t> out, std::string_view what) noexcept;
// A random u64 (fatal on failure).
std::uint64_t u64_or_fatal(std::string_view what) noexcept;

}  // namespace kiv::random
