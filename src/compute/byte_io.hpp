#pragma once
// Little-endian writing and bounds-checked reading for the migration formats.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/little_endian.hpp"

namespace kiv::compute {

// Appends to a vector; the caller reserves the size it knows.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) noexcept : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

private:
    template <class T>
    void put(T v) {
        v = le::to_le(v);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out_.insert(out_.end(), p, p + sizeof v);
    }
    std::vector<std::uint8_t>& out_;
};

// A cursor over outside bytes. Every read states its width; callers test remaining()
// first, so the reads themselves never fail.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> in) noexcept : in_(in) {}
    std::size_t remaining() const noexcept { return in_.size() - pos_; }
    std::size_t position() const noexcept { return pos_; }
    std::uint8_t u8() noexcept { return in_[pos_++]; }
    std::uint16_t u16() noexcept { return advance(le::get_u16(here()), 2); }
    std::uint32_t u32() noexcept { return advance(le::get_u32(here()), 4); }
    std::uint64_t u64() noexcept { return advance(le::get_u64(here()), 8); }
    std::span<const std::uint8_t> take(std::size_t n) noexcept {
        auto s = in_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

private:
    const std::uint8_t* here() const noexcept { return in_.data() + pos_; }
    template <class T>
    T advance(T v, std::size_t n) noexcept {
        pos_ += n;
        return v;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

}  // namespace kiv::compute
