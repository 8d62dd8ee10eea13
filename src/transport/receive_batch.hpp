#pragma once
// The datagrams of one batched read: up to 64 read with one system call into one shared buffer
// and handed on as slices of it, uncopied. The next read reuses the buffer once nothing holds a
// slice of it any more (a fresh one is made otherwise), so a receive loop allocates nothing per
// datagram.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "transport/packet.hpp"
#include "transport/socket.hpp"
#include "util/byte_arena.hpp"

namespace kiv::transport {

class ReceiveBatch {
public:
    static constexpr std::size_t SIZE = 64;

    ReceiveBatch() = default;
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // Reads the datagrams waiting on `socket`, up to SIZE, waiting for the first; how many came.
    // A datagram longer than MAX_PACKET_SIZE arrives cut to that size. Cancellable as recv_from.
    // Throws bad_alloc.
    rt::Task<std::expected<std::size_t, OsError>> read(const KivSocket& socket);
    // Datagram i of the last read (i below its count); none for a source of another family than
    // IPv4 and IPv6.
    std::optional<Datagram> datagram(std::size_t i) const;

private:
    ByteArena room_{SIZE * MAX_PACKET_SIZE};
    Bytes read_;  // what the last read filled
    std::array<iovec, SIZE> iov_{};
    std::array<sockaddr_storage, SIZE> addrs_{};
    std::array<mmsghdr, SIZE> msgs_{};
};

}  // namespace kiv::transport
