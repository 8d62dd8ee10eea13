#pragma once
// Streams of a mesh node: the options of an open, the handle a host sends through, the counters it
// can read, and the ways a send fails. The stream state itself lives in the peer's session.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace kiv::mesh {

inline constexpr std::uint32_t DEFAULT_STREAM_WINDOW_BYTES = 65536;
// The framed bytes one packet carries (each event as a u32 length and its bytes) and, less one
// length prefix, the largest event a receiver takes.
inline constexpr std::size_t kMaxFramedPayload = 8112;
inline constexpr std::size_t kMaxStreamEvent = kMaxFramedPayload - 4;
// Credit a packet costs beyond its framed payload: the 64-byte header and the 16-byte tag.
inline constexpr std::uint32_t kPacketOverhead = 80;

// Subprotocol ids in the packet header.
inline constexpr std::uint16_t kSubprotocolMigration = 0x0500;
inline constexpr std::uint16_t kSubprotocolMembership = 0x0A00;
inline constexpr std::uint16_t kSubprotocolWindowGrant = 0x0B00;
inline constexpr std::uint16_t kSubprotocolAnnouncement = 0x0C00;
// Every other id (0 included) is stream data.
constexpr bool is_stream_data(std::uint16_t subprotocol) noexcept {
    return subprotocol != kSubprotocolMigration && subprotocol != kSubprotocolMembership &&
           subprotocol != kSubprotocolWindowGrant && subprotocol != kSubprotocolAnnouncement;
}

struct StreamConfig {
    std::uint32_t window_bytes = DEFAULT_STREAM_WINDOW_BYTES;  // 0: unbounded
    std::uint8_t fairness_weight = 1;                          // 0 counts as 1
    bool reliable = false;
};

// Ties sends to one incarnation (epoch) of a stream; `config` is that of the open that made the
// handle, not necessarily the one that created the stream.
struct StreamHandle {
    std::uint64_t peer_node_id = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t epoch = 0;
    StreamConfig config;
};

// A snapshot of one stream's counters, read one after another.
struct StreamStats {
    std::uint64_t tx_seq = 0;
    std::uint64_t rx_seq = 0;
    std::uint64_t inbound_pending = 0;  // received events of the stream waiting for a poll
    std::uint64_t last_activity_ns = 0;
    bool active = false;
    std::uint64_t backpressure_events = 0;
    std::uint32_t tx_credit_remaining = 0;
    std::uint32_t tx_window = 0;
    std::uint64_t credit_grants_received = 0;
    std::uint64_t credit_grants_sent = 0;
    // Received events dropped on arrival because the inbound queues held all they may.
    std::uint64_t inbound_dropped = 0;
};

class StreamError {
public:
    enum class Kind : std::uint8_t { Backpressure, NotConnected, Transport };

    static StreamError backpressure() { return StreamError(Kind::Backpressure, {}); }
    static StreamError not_connected() { return StreamError(Kind::NotConnected, {}); }
    static StreamError transport(std::string text) { return StreamError(Kind::Transport, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The transport failure's text; empty for the other kinds.
    const std::string& message() const noexcept { return message_; }
    std::string display() const;

    friend bool operator==(const StreamError&, const StreamError&) = default;

private:
    StreamError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

template <class T = void>
using StreamResult = std::expected<T, StreamError>;

}  // namespace kiv::mesh
