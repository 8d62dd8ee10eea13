/*
 * Computes XXH3 through the xxHash library and SipHash by hand. Both SipHash functions mix whole
 * 8-byte little-endian words into the state, then one last word made of the leftover bytes and the
 * length, so siphash_cd(1, 3, ...) must give what siphash13 gives.
 */
#include "util/hash.hpp"

#include <xxhash.h>

#include "util/little_endian.hpp"

namespace kiv::hash {

std::uint64_t xxh3_64(const void* data, std::size_t len) noexcept { return XXH3_64bits(data, len); }

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept {
    // The rounds unrolled: this one hashes addresses and ids on the packet path.
    detail::SipState s(k0, k1);
    auto p = static_cast<const std::uint8_t*>(data);
    const std::size_t full = len & ~std::size_t{7};
    for (std::size_t i = 0; i < full; i += 8) s.block13(le::get_u64(p + i));
    // The length modulo 256 fills the top byte, and at most 7 leftover bytes go below it, so they
    // never overlap. For 13 bytes, full is 8 and p[8] to p[12] take bits 0 to 39, under a top byte
    // of 13.
    std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t i = 0; i < (len & 7); ++i) b |= static_cast<std::uint64_t>(p[full + i]) << (8 * i);
    s.block13(b);
    return s.finish13();
}

std::uint64_t siphash_cd(int c, int d, std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept {
    detail::SipState s(k0, k1);
    auto p = static_cast<const std::uint8_t*>(data);
    const std::size_t full = len & ~std::size_t{7};
    for (std::size_t i = 0; i < full; i += 8) {
        const std::uint64_t m = le::get_u64(p + i);
        s.v3 ^= m;
        for (int r = 0; r < c; ++r) s.round();
        s.v0 ^= m;
    }
    std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t i = 0; i < (len & 7); ++i) b |= static_cast<std::uint64_t>(p[full + i]) << (8 * i);
    s.v3 ^= b;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    for (int r = 0; r < d; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kiv::hash
