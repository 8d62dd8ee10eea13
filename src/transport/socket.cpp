#include "transport/socket.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

namespace kiv::transport {

int socket_option_size(std::size_t bytes) noexcept {
    return bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
}

rt::Task<std::expected<std::shared_ptr<KivSocket>, OsError>> KivSocket::with_config(SocketConfig config) {
    using Result = std::expected<std::shared_ptr<KivSocket>, OsError>;
    if (config.bind_addr.is_unspecified()) co_return std::unexpected(OsError{EAFNOSUPPORT});
    auto opened = rt::UdpSocket::open(config.bind_addr.is_v6() ? AF_INET6 : AF_INET);
    if (!opened) co_return std::unexpected(opened.error());
    // From here on `sock` closes the descriptor on every early return.
    rt::UdpSocket sock = std::move(*opened);
    if (auto r = sock.set_option(SOL_SOCKET, SO_RCVBUF, socket_option_size(config.recv_buffer_size)); !r) {
        co_return std::unexpected(r.error());
    }
    if (auto r = sock.set_option(SOL_SOCKET, SO_SNDBUF, socket_option_size(config.send_buffer_size)); !r) {
        co_return std::unexpected(r.error());
    }
    // No SO_REUSEADDR: with it, a port-0 bind may be handed a port another socket with the option
    // already holds, and that socket's unicast datagrams then go to whichever bound last. UDP has
    // no TIME_WAIT, so a restarted node gets its old port back at once without it.
    if (auto r = sock.set_non_blocking(); !r) co_return std::unexpected(r.error());
    if (auto r = sock.bind(config.bind_addr.data(), config.bind_addr.size()); !r) co_return std::unexpected(r.error());
    if (auto r = co_await sock.attach(); !r) co_return std::unexpected(r.error());
    auto local = sock.local_address();
    if (!local) co_return std::unexpected(local.error());
    auto addr = SocketAddr::from_sockaddr(local->data(), local->len);
    if (!addr) co_return std::unexpected(OsError{EAFNOSUPPORT});
    co_return Result(std::shared_ptr<KivSocket>(new KivSocket(std::move(sock), *addr)));
}

rt::Task<std::expected<std::size_t, OsError>> KivSocket::send_to(std::span<const std::uint8_t> datagram,
                                                                 SocketAddr target) const {
    co_return co_await sock_.send_to(datagram, target.data(), target.size());
}

std::size_t KivSocket::try_send_many(std::span<const Outgoing> datagrams,
                                     std::span<std::optional<OsError>> failed) const noexcept {
    constexpr std::size_t kPerCall = 64;
    std::array<iovec, kPerCall> iov;
    std::array<mmsghdr, kPerCall> msgs;
    std::size_t done = 0;
    while (done < datagrams.size()) {
        const std::size_t n = std::min(kPerCall, datagrams.size() - done);
        for (std::size_t i = 0; i < n; ++i) {
            const Outgoing& d = datagrams[done + i];
            iov[i] = {const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.to.data());
            msgs[i].msg_hdr.msg_namelen = d.to.size();
        }
        auto sent = sock_.try_send_many(std::span(msgs).first(n));
        if (sent) {
            done += *sent;
        } else if (sent.error().would_block()) {
            break;
        } else {
            failed[done++] = sent.error();  // that one is refused; the rest go on
        }
    }
    return done;
}

rt::Task<std::expected<Datagram, OsError>> KivSocket::recv_from() const {
    // A fresh buffer per datagram: the bytes are handed on as a shared slice of it, uncopied.
    auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(MAX_PACKET_SIZE);
    auto r = co_await sock_.receive_from(std::span<std::uint8_t>(buf.get(), MAX_PACKET_SIZE));
    if (!r) co_return std::unexpected(r.error());
    auto from = SocketAddr::from_sockaddr(r->from.data(), r->from.len);
    if (!from) co_return std::unexpected(OsError{EAFNOSUPPORT});
    co_return Datagram{Bytes::from_shared(std::shared_ptr<const std::uint8_t>(buf, buf.get()), r->len), *from};
}

}  // namespace kiv::transport
