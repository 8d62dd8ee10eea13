/*
 * Reads the raw sockaddr behind a transport address for the details that the conversion and the
 * stricter comparison need.
 */
#include "mesh/addresses.hpp"

#include <cstring>

namespace kiv::mesh {

capability::SocketAddress to_capability_address(const transport::SocketAddr& a) noexcept {
    if (a.is_v4()) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a.data());
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), &in->sin_addr, 4);
        return capability::SocketAddress::v4(ip, a.port());
    }
    if (a.is_v6()) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(a.data());
        std::array<std::uint8_t, 16> ip{};
        std::memcpy(ip.data(), &in->sin6_addr, 16);
        return capability::SocketAddress::v6(ip, a.port(), in->sin6_scope_id);
    }
    return {};
}

bool same_endpoint_exact(const transport::SocketAddr& a, const transport::SocketAddr& b) noexcept {
    // Must come first: casting b to sockaddr_in6 below relies on both having the same family.
    if (!(a == b)) return false;
    if (!a.is_v6()) return true;
    return reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_flowinfo ==
           reinterpret_cast<const sockaddr_in6*>(b.data())->sin6_flowinfo;
}

}  // namespace kiv::mesh
