/*
 * Receives datagrams in batches: the constructor ties each record to its iovec and address slot,
 * recv_batch resets the records and makes one system call, and take gives a filled buffer away and
 * refills its slot. The records point into this object's own arrays, so it must stay at one
 * address. An index passed to take must be below the last count, and taken before the next
 * recv_batch overwrites it.
 */
#include "transport/batched_transport.hpp"

#include <cerrno>
#include <utility>

namespace kiv::transport {

namespace {
std::shared_ptr<std::uint8_t[]> fresh_buffer() { return std::make_shared_for_overwrite<std::uint8_t[]>(MAX_PACKET_SIZE); }
}  // namespace

BatchedTransport::BatchedTransport(int fd) : fd_(fd) {
    for (std::size_t i = 0; i < BATCH_SIZE; ++i) {
        bufs_[i] = fresh_buffer();
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &addrs_[i];
    }
}

std::expected<std::size_t, OsError> BatchedTransport::recv_batch() noexcept {
    for (std::size_t i = 0; i < BATCH_SIZE; ++i) {
        iov_[i].iov_base = bufs_[i].get();
        iov_[i].iov_len = MAX_PACKET_SIZE;
        auto& h = msgs_[i].msg_hdr;
        // The kernel overwrites this with the real source length; left alone, an IPv4 length would
        // cut short a later IPv6 source.
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_control = nullptr;
        h.msg_controllen = 0;
        h.msg_flags = 0;
        msgs_[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd_, msgs_.data(), BATCH_SIZE, MSG_DONTWAIT, nullptr);
    if (n < 0) return std::unexpected(OsError::last());
    return static_cast<std::size_t>(n);
}

std::optional<Datagram> BatchedTransport::take(std::size_t i) {
    const auto& h = msgs_[i].msg_hdr;
    auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&addrs_[i]), h.msg_namelen);
    if (!from) return std::nullopt;  // the buffer stays for the next batch
    // The new buffer is allocated before the exchange, so if that throws the slot keeps its old
    // one.
    auto filled = std::exchange(bufs_[i], fresh_buffer());
    const std::uint8_t* p = filled.get();
    return Datagram{Bytes::from_shared(std::shared_ptr<const std::uint8_t>(std::move(filled), p), msgs_[i].msg_len),
                    *from};
}

}  // namespace kiv::transport
