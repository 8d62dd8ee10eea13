#pragma once
// Loopback addresses for tests and benchmarks that need a peer's port before the peer binds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/address.hpp"

namespace kiv::transport::testing {

// The address a socket is bound to.
inline SocketAddr local_addr_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// A loopback address with a UDP port that was free a moment ago.
inline SocketAddr free_udp_addr(bool v6 = false) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    auto any = *SocketAddr::parse(v6 ? "[::1]:0" : "127.0.0.1:0");
    ::bind(fd, any.data(), any.size());
    SocketAddr a = local_addr_of(fd);
    ::close(fd);
    return a;
}

}  // namespace kiv::transport::testing
