#pragma once
// For the tests that drive bare routing, peer-address and proximity tables (no sockets): node ids,
// and loopback addresses nothing listens on.
#include <cstdint>
#include <string>

#include "transport/address.hpp"

namespace kiv::mesh::test {

inline constexpr std::uint64_t kLocal = 1, kA = 0xA, kB = 0xB, kC = 0xC, kX = 0x10, kD = 0xD;

inline transport::SocketAddr addr(std::uint16_t port) {
    return *transport::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
}

}  // namespace kiv::mesh::test
