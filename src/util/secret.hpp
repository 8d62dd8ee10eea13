#pragma once
// Fixed-size secret bytes that wipe themselves. They have no printing or hex
// form on purpose: secrets never reach a log, a repr or an error text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <sodium.h>

namespace kiv {

template <std::size_t N>
class Secret {
public:
    Secret() noexcept { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> src) noexcept { std::memcpy(bytes_.data(), src.data(), N); }
    Secret(const Secret& o) noexcept : bytes_(o.bytes_) {}
    Secret& operator=(const Secret& o) noexcept {
        bytes_ = o.bytes_;
        return *this;
    }
    ~Secret() { sodium_memzero(bytes_.data(), N); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
    void wipe() noexcept { sodium_memzero(bytes_.data(), N); }

    // Constant-time comparison.
    friend bool operator==(const Secret& a, const Secret& b) noexcept {
        return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

}  // namespace kiv
