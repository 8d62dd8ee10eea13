#pragma once
// A socket address (IPv4 or IPv6 with port, and an IPv6 scope id) with the one text form
// that announcements sign: dotted IPv4 "a.b.c.d:port", or "[v6%scope]:port" with the
// address in RFC 5952 form and the scope only when it is not 0. Flow information is not kept.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::capability {

struct SocketAddress {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> ip{};  // V4 uses the first 4 bytes
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;         // V6 only

    static SocketAddress v4(const std::array<std::uint8_t, 4>& a, std::uint16_t port) noexcept;
    static SocketAddress v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port, std::uint32_t scope_id = 0) noexcept;

    // "a.b.c.d:port" or "[addr]:port" / "[addr%scope]:port".
    static std::optional<SocketAddress> parse(std::string_view text) noexcept;
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

// RFC 5952 text of an IPv6 address: lower-case, leading zeros dropped, the first longest run
// of two or more zero groups as "::", an IPv4-mapped address as ::ffff:a.b.c.d.
std::string ipv6_to_string(const std::array<std::uint8_t, 16>& a);

}  // namespace kiv::capability
