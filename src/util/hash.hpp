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

namespace detail {
inline constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    constexpr SipState(std::uint64_t k0, std::uint64_t k1) noexcept
        : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL), v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {}
    constexpr void round() noexcept {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    // One compression round per 8-byte block.
    constexpr void block13(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The three finalisation rounds.
    constexpr std::uint64_t finish13() noexcept {
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};
}  // namespace detail

// siphash13 of the little-endian bytes of N whole words, inlined: the same value as
// siphash13(k0, k1, bytes, 8 * N) for the id tables on the packet path.
template <class... Words>
constexpr std::uint64_t siphash13_words(std::uint64_t k0, std::uint64_t k1, Words... words) noexcept {
    detail::SipState s(k0, k1);
    (s.block13(static_cast<std::uint64_t>(words)), ...);
    s.block13(static_cast<std::uint64_t>(8 * sizeof...(Words)) << 56);
    return s.finish13();
}

}  // namespace kiv::hash
