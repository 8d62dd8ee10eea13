/*
 * Each store converts with to_le and then copies the bytes out; each load copies them in and
 * applies the same function, because a byte swap undoes itself. Going through memcpy lets the
 * pointer have any alignment. No length is checked, so the caller must supply 2, 4 or 8 accessible
 * bytes.
 */
#pragma once
// Little-endian stores and loads on raw bytes: the byte order of every wire and file format here.
#include <bit>
#include <cstdint>
#include <cstring>

namespace kiv::le {

template <class T>
constexpr T to_le(T v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return v;
    } else {
        // On a big-endian host 0x1234 becomes 0x3412, which memory then holds as 34 12.
        return std::byteswap(v);
    }
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
    v = to_le(v);
    std::memcpy(p, &v, 2);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
    v = to_le(v);
    std::memcpy(p, &v, 4);
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) noexcept {
    v = to_le(v);
    std::memcpy(p, &v, 8);
}
inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return to_le(v);
}
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return to_le(v);
}
inline std::uint64_t get_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return to_le(v);
}

}  // namespace kiv::le
