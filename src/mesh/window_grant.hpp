#pragma once
// The window grant: what a receiver's host took on a stream, which returns send credit to the
// stream's sender (transport/send_loss). Two forms, told apart by their length, both little-endian:
//   24 bytes: stream id (u64), the furthest place taken (u64: the largest `charged_to` among the
//             packets of that window the host took), the window's number (u32, never 0), 4 zero
//             bytes (a grant whose last 4 bytes are not zero is no grant);
//   16 bytes: stream id (u64), the receiver's running total of bytes taken (payload plus 80 per
//             packet): what a receiver grants for packets that name no place (an older sender's),
//             and all that an older receiver grants.
// Here too: applying one to the sender's stream, and sending them, one at a time or in batches.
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

inline constexpr std::size_t kWindowGrantSize = 24;
inline constexpr std::size_t kTotalGrantSize = 16;
// The header stream id of a grant packet.
inline constexpr std::uint64_t kGrantStreamId = UINT64_MAX;

struct WindowGrant {
    std::uint64_t stream_id = 0;
    // With a window number: the furthest place its host took of that window. Without (0): a running
    // total of the bytes taken.
    std::uint64_t taken_to = 0;
    std::uint32_t window_id = 0;
    friend bool operator==(const WindowGrant&, const WindowGrant&) = default;
};

// A grant's bytes: 24, or 16 for a running total (window 0).
struct EncodedGrant {
    std::array<std::uint8_t, kWindowGrantSize> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), size}; }
};
EncodedGrant encode_window_grant(const WindowGrant& grant) noexcept;
// Only an event of exactly 24 bytes (with a window number, ending in 4 zero bytes) or 16 bytes is a
// grant.
std::optional<WindowGrant> decode_window_grant(std::span<const std::uint8_t> event) noexcept;

// Counts the grant on the stream and, on a windowed stream, enters it in the send window's books
// (transport/send_loss), at `now` (monotonic ns).
void apply_window_grant(const transport::StreamState& stream, const WindowGrant& grant, std::uint64_t now) noexcept;
// A grant that came on `session`: applied to the stream it names; a running total (no window named)
// not while that stream was closed less than 2 s before `now` (monotonic ns), since it may be the
// closed stream's.
void apply_window_grant(transport::KivSession& session, const WindowGrant& grant, std::uint64_t now);

// Sends one grant to the peer at `to` without waiting: at once when the socket takes it, which
// costs the receive task no wait, else from a task of its own on the runtime running the caller
// (none outside one). Nothing to a partitioned address. A grant that fails is dropped: a later one
// reports as far. Counted on the session's stream once it has left.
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

// Where a node's grants go: to the socket (GrantBatch) or, where no socket is wanted (a simulated
// link), wherever the owner of the sink likes.
class GrantSink {
public:
    virtual ~GrantSink() = default;
    // A grant for the stream, to its session's peer.
    virtual void add(std::shared_ptr<transport::KivSession> session, std::shared_ptr<const transport::StreamState> stream,
                     const WindowGrant& grant) = 0;
    // Sends what was added.
    virtual void flush() noexcept = 0;
};

// Grants handed to the socket many per system call (when full, and when done) rather than one by
// one. Grants the socket cannot take now go out from a task on the runtime running the caller;
// other failures drop a grant (a later one reports as far).
class GrantBatch final : public GrantSink {
public:
    explicit GrantBatch(const GrantRoute& route) noexcept : route_(route) {}
    ~GrantBatch() override { flush(); }
    GrantBatch(const GrantBatch&) = delete;
    GrantBatch& operator=(const GrantBatch&) = delete;

    // None when the session's peer is gone or partitioned.
    void add(std::shared_ptr<transport::KivSession> session, std::shared_ptr<const transport::StreamState> stream,
             const WindowGrant& grant) override;
    void flush() noexcept override;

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
