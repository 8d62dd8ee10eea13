#pragma once
// A UDP socket address (IPv4 or IPv6 with port) as a plain value, so that packet
// and session code need not pull in the socket library's headers. The socket layer
// converts from and to its own endpoint type through data()/size().
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace kiv::transport {

class SocketAddr {
public:
    // An unspecified address (family AF_UNSPEC); equal only to another unspecified one.
    SocketAddr() noexcept;

    // "1.2.3.4:5" or "[::1]:5" (an IPv6 scope as "%<number>" is accepted).
    static std::optional<SocketAddr> parse(std::string_view text);
    // From a socket API address; absent for families other than AF_INET and AF_INET6
    // or a length too short for the family.
    static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) noexcept;

    bool is_v4() const noexcept { return storage_.any.sa_family == AF_INET; }
    bool is_v6() const noexcept { return storage_.any.sa_family == AF_INET6; }
    bool is_unspecified() const noexcept { return !is_v4() && !is_v6(); }
    std::uint16_t port() const noexcept;

    const sockaddr* data() const noexcept { return &storage_.any; }
    socklen_t size() const noexcept;

    // "1.2.3.4:5" or "[::1]:5"; "unspecified" for the empty address.
    std::string to_string() const;

    // Same family, address, port (and IPv6 scope); the IPv6 flow label is not compared.
    friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept;
    // Keyed per process: senders choose their source addresses.
    std::size_t hash() const noexcept;

private:
    union Storage {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } storage_;
};

struct SocketAddrHash {
    using is_avalanching = void;
    std::size_t operator()(const SocketAddr& a) const noexcept { return a.hash(); }
};

}  // namespace kiv::transport
