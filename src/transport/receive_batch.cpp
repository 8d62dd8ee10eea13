/*
 * Receives datagrams in batches: read gives each message slot its own stretch of one buffer, and
 * datagram pairs a slot's bytes with its sender until the next read resets the slots.
 */
#include "transport/receive_batch.hpp"

namespace kiv::transport {

rt::Task<std::expected<std::size_t, OsError>> ReceiveBatch::read(const KivSocket& socket) {
    read_ = Bytes();  // let go of the last read, so its buffer can be read into again
    std::uint8_t* base = room_.reserve(SIZE * MAX_PACKET_SIZE);
    for (std::size_t i = 0; i < SIZE; ++i) {
        iov_[i] = {base + i * MAX_PACKET_SIZE, MAX_PACKET_SIZE};
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &addrs_[i];
        // The kernel replaces this with the actual address length, so each read must set it again.
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    auto n = co_await socket.recv_many(msgs_);
    // Takes the full room because datagram i starts at i * 8192, however short the earlier ones
    // are.
    if (n && *n > 0) read_ = room_.take(SIZE * MAX_PACKET_SIZE);
    co_return n;
}

std::optional<Datagram> ReceiveBatch::datagram(std::size_t i) const {
    const auto& h = msgs_[i].msg_hdr;
    auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&addrs_[i]), h.msg_namelen);
    if (!from) return std::nullopt;
    return Datagram{read_.slice(i * MAX_PACKET_SIZE, msgs_[i].msg_len), *from};
}

}  // namespace kiv::transport
