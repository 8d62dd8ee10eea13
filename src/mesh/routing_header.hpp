#pragma once
// "RT": the 18-byte routed-packet header in front of a complete direct packet. All multi-byte
// fields little-endian.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/packet.hpp"

namespace kiv::mesh::rt_hdr {

inline constexpr std::uint8_t MAGIC0 = 0x52, MAGIC1 = 0x54;
inline constexpr std::size_t TTL = 2, HOP_COUNT = 3, FLAGS = 4, RESERVED = 5, SOURCE = 6, DESTINATION = 10, SIZE = 18;
// What an originator writes into `ttl`.
inline constexpr std::uint8_t ORIGIN_TTL = 16;

// A header as an originator writes it (ttl 16, hop count, flags and reserved 0) followed by `inner`.
inline std::vector<std::uint8_t> wrap(std::uint32_t source, std::uint64_t destination,
                                      std::span<const std::uint8_t> inner) {
    std::vector<std::uint8_t> out(SIZE + inner.size());
    out[0] = MAGIC0, out[1] = MAGIC1, out[TTL] = ORIGIN_TTL;
    transport::put_u32(out.data() + SOURCE, source);
    transport::put_u64(out.data() + DESTINATION, destination);
    std::copy(inner.begin(), inner.end(), out.begin() + SIZE);
    return out;
}

}  // namespace kiv::mesh::rt_hdr
