#pragma once
// Non-cryptographic hashes: XXH3-64 (seed 0, the published algorithm; its values
// reach hosts) and SipHash-1-3.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::hash {

std::uint64_t xxh3_64(const void* data, std::size_t len) noexcept;
inline std::uint64_t xxh3_64(std::span<const std::uint8_t> s) noexcept { return xxh3_64(s.data(), s.size()); }
inline std::uint64_t xxh3_64(std::string_view s) noexcept { return xxh3_64(s.data(), s.size()); }

// SipHash with one compression and three finalisation rounds, 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept;

// SipHash with c compression and d finalisation rounds; siphash13 is (1, 3). Exposed so the
// round structure can be checked against the published SipHash-2-4 vectors.
std::uint64_t siphash_cd(int c, int d, std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept;

}  // namespace kiv::hash
