#pragma once
// The batched read of the receive thread: 64 buffers of MAX_PACKET_SIZE bytes, their message records
// and one recvmmsg that fills as many as there are datagrams waiting. Linux only.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "transport/packet.hpp"
#include "transport/socket.hpp"
#include "util/os_error.hpp"

namespace kiv::transport {

class BatchedTransport {
public:
    static constexpr std::size_t BATCH_SIZE = 64;

    // Allocates the buffers and message records once. `fd` must stay open while this is used.
    explicit BatchedTransport(int fd);
    BatchedTransport(const BatchedTransport&) = delete;
    BatchedTransport& operator=(const BatchedTransport&) = delete;

    // Restores every record to its full buffer and reads up to BATCH_SIZE datagrams without blocking.
    // Returns how many arrived (0 included); EAGAIN when none was waiting.
    std::expected<std::size_t, OsError> recv_batch() noexcept;

    // Takes message i of the last batch: its buffer cut to the received length (put in its place is a
    // fresh one) and its source. Absent for a source of another family than IPv4 and IPv6.
    std::optional<Datagram> take(std::size_t i);

private:
    int fd_;
    std::array<std::shared_ptr<std::uint8_t[]>, BATCH_SIZE> bufs_;
    std::array<iovec, BATCH_SIZE> iov_{};
    std::array<sockaddr_storage, BATCH_SIZE> addrs_{};
    std::array<mmsghdr, BATCH_SIZE> msgs_{};
};

}  // namespace kiv::transport
