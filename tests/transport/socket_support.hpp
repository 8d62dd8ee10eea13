#pragma once
// Helpers for the tests on real sockets.
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/address.hpp"

namespace kiv::transport::testing {

// Port 0 on a loopback host (an IPv4 loopback address or "::1").
inline SocketAddr any_port(const std::string& host) {
    return *SocketAddr::parse(host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0");
}

// n bytes counting up from `seed`.
inline std::vector<std::uint8_t> payload(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
    return v;
}

// The number of socket descriptors this process holds open. Other descriptors are left out: the
// runtime's workers make their event descriptors (epoll, eventfd, timerfd) when they get to it.
inline std::size_t open_sockets() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[64];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// An IPv6 link-local address of one of this machine's interfaces, port 0, with its scope id.
inline std::optional<SocketAddr> link_local_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<SocketAddr> out;
    for (const ifaddrs* i = list; i != nullptr && !out; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
        sockaddr_in6 a;
        std::memcpy(&a, i->ifa_addr, sizeof a);
        if (!IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr) || a.sin6_scope_id == 0) continue;
        a.sin6_port = 0;
        out = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace kiv::transport::testing
