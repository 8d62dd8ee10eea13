#pragma once
// Conversions and comparisons of socket addresses the node needs beyond the transport's own.
#include "identity/capability/socket_address.hpp"
#include "transport/address.hpp"

namespace kiv::mesh {

// The same endpoint in the identity layer's form (flow information is not kept there).
capability::SocketAddress to_capability_address(const transport::SocketAddr& a) noexcept;

// Same family, address and port, and for IPv6 also the same flow information and scope id.
bool same_endpoint_exact(const transport::SocketAddr& a, const transport::SocketAddr& b) noexcept;

}  // namespace kiv::mesh
