#pragma once
// Loopback addresses for tests and benchmarks that need a peer's port before the peer binds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "transport/address.hpp"

namespace kiv::transport::testing {

// This process's own IPv4 loopback address (127.64.0.0/10, from the process id; the whole of
// 127/8 is local). Tests bind here rather than on 127.0.0.1 so that datagrams from test processes
// running beside them, such as a peer still sending to a port this process has since been given,
// never reach them. Where only 127.0.0.1 can be bound, that is used.
inline const std::string& own_loopback_v4() {
    static const std::string host = [] {
        const auto pid = static_cast<std::uint32_t>(::getpid());
        std::string h = "127." + std::to_string(64 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) +
                        "." + std::to_string(pid & 255);
        const auto probe = SocketAddr::parse(h + ":0");
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool usable = probe && fd >= 0 && ::bind(fd, probe->data(), probe->size()) == 0;
        if (fd >= 0) ::close(fd);
        return usable ? h : std::string("127.0.0.1");
    }();
    return host;
}

// Any port on this process's loopback address ("[::1]:0" for IPv6, which has one loopback address).
inline std::string loopback_any(bool v6 = false) { return v6 ? "[::1]:0" : own_loopback_v4() + ":0"; }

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
    auto any = *SocketAddr::parse(loopback_any(v6));
    ::bind(fd, any.data(), any.size());
    SocketAddr a = local_addr_of(fd);
    ::close(fd);
    return a;
}

}  // namespace kiv::transport::testing
