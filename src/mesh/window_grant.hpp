#pragma once
// The window grant: a receiver's running total of bytes taken in on a stream (payload plus 80 per
// packet), which returns send credit to the stream's sender. 16 bytes: stream id, then the total,
// both u64 little-endian. Here too: applying one to the sender's stream, and sending them, one at a
// time or in batches.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "mesh/peer.hpp"
#include "transport/socket.hpp"
#include "util/bytes.hpp"

namespace kiv::transport {
class KivSession;
class StreamState;
}  // namespace kiv::transport

namespace kiv::rt {
class Runtime;
}

namespace kiv::mesh {

inline constexpr std::size_t kWindowGrantSize = 16;
// The header stream id of a grant packet.
inline constexpr std::uint64_t kGrantStreamId = UINT64_MAX;

struct WindowGrant {
    std::uint64_t stream_id = 0;
    std::uint64_t consumed = 0;
};

std::array<std::uint8_t, kWindowGrantSize> encode_window_grant(const WindowGrant& grant) noexcept;
// Only an event of exactly 16 bytes is a grant.
std::optional<WindowGrant> decode_window_grant(std::span<const std::uint8_t> event) noexcept;

// Counts the grant on the stream and, on a windowed stream, enters its total in the send window's
// books (transport/send_loss).
void apply_window_grant(const transport::StreamState& stream, std::uint64_t consumed) noexcept;

// Sends one grant to the peer at `to` without waiting: at once when the socket takes it, which
// costs the receive task no wait, else from a task of its own on the runtime running the caller
// (none outside one). Nothing to a partitioned address. A grant that fails is dropped: a later one
// carries the running total. Counted on the session's stream once it has left.
void send_window_grant(const std::shared_ptr<transport::KivSocket>& socket, const AddrSet& partitioned,
                       const std::shared_ptr<transport::KivSession>& session, SocketAddr to, WindowGrant grant);

// What sending a node's grants needs.
struct GrantRoute {
    std::shared_ptr<transport::KivSocket> socket;
    std::shared_ptr<AddrSet> partitioned;
    std::shared_ptr<AddrToPeer> addr_to_peer;
    std::shared_ptr<PeerMap> peers;
    std::weak_ptr<rt::Runtime> runtime;  // sends what the socket cannot take at once, off a runtime
};

// Grants handed to the socket many per system call (when full, and when done) rather than one by
// one. Grants the socket cannot take now go out from a task on the runtime running the caller;
// other failures drop a grant (a later one carries the running total).
class GrantBatch {
public:
    explicit GrantBatch(const GrantRoute& route) noexcept : route_(route) {}
    ~GrantBatch() { flush(); }
    GrantBatch(const GrantBatch&) = delete;
    GrantBatch& operator=(const GrantBatch&) = delete;

    // A grant of `consumed` for the stream, to its session's peer (none when the peer is gone or
    // partitioned).
    void add(std::shared_ptr<transport::KivSession> session, std::shared_ptr<const transport::StreamState> stream,
             std::uint64_t stream_id, std::uint64_t consumed);
    void flush() noexcept;

private:
    static constexpr std::size_t kMax = 32;
    struct Pending {
        Bytes packet;
        std::shared_ptr<const transport::StreamState> stream;  // counts the grant once it left
    };
    // The peer a session's grants go to, looked up once per session and poll.
    const std::optional<SocketAddr>& peer_of(const transport::KivSession& session);

    const GrantRoute& route_;
    const transport::KivSession* looked_up_ = nullptr;
    std::optional<SocketAddr> peer_;
    std::array<Pending, kMax> pending_;
    std::array<transport::Outgoing, kMax> out_;
    std::size_t n_ = 0;
};

}  // namespace kiv::mesh
