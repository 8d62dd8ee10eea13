#pragma once
// The direct packet of the transport: a fixed 64-byte little-endian header, then
// either encrypted event frames plus a tag, a cleartext handshake message, or a
// heartbeat tag. Parsing and frame reading copy no payload bytes.
#include <array>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "transport/address.hpp"
#include "util/bytes.hpp"
#include "util/little_endian.hpp"

namespace kiv::transport {

inline constexpr std::uint16_t PACKET_MAGIC = 0x4B49;
inline constexpr std::uint8_t PROTOCOL_VERSION = 1;

inline constexpr std::uint8_t FLAG_RELIABLE = 0x01;
inline constexpr std::uint8_t FLAG_HANDSHAKE = 0x10;
inline constexpr std::uint8_t FLAG_HEARTBEAT = 0x20;

inline constexpr std::size_t HEADER_SIZE = 64;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t MAX_PAYLOAD_LEN = 8112;
inline constexpr std::size_t MAX_PACKET_SIZE = HEADER_SIZE + MAX_PAYLOAD_LEN + TAG_SIZE;
inline constexpr std::uint16_t MAX_EVENTS_PER_PACKET = 2028;
static_assert(MAX_PACKET_SIZE == 8192);
static_assert(MAX_EVENTS_PER_PACKET == MAX_PAYLOAD_LEN / 4);

// Field offsets inside the header.
namespace hdr {
inline constexpr std::size_t MAGIC = 0;
inline constexpr std::size_t VERSION = 2;
inline constexpr std::size_t FLAGS = 3;
inline constexpr std::size_t UNAUTHENTICATED = 6;  // reserved byte left out of the associated data
inline constexpr std::size_t SUBPROTOCOL_ID = 8;
inline constexpr std::size_t NONCE_PREFIX = 12;
inline constexpr std::size_t PACKET_COUNTER = 16;
inline constexpr std::size_t SESSION_ID = 24;
inline constexpr std::size_t STREAM_ID = 32;
inline constexpr std::size_t SEQUENCE = 40;
inline constexpr std::size_t CHARGED_TO = 48;  // a windowed stream's packet: see CreditPlace
inline constexpr std::size_t WINDOW_ID = 56;
inline constexpr std::size_t PAYLOAD_LEN = 60;
inline constexpr std::size_t EVENT_COUNT = 62;
}  // namespace hdr

// The little-endian helpers, under the names the packet code and its callers use.
using le::get_u16;
using le::get_u32;
using le::get_u64;
using le::put_u16;
using le::put_u32;
using le::put_u64;
using le::to_le;

// The nonce prefix of a session: high 32 bits XOR low 32 bits of its id.
constexpr std::uint32_t nonce_prefix_of(std::uint64_t session_id) noexcept {
    return static_cast<std::uint32_t>(session_id >> 32) ^ static_cast<std::uint32_t>(session_id);
}

// Where a packet of a stream with a send window stands in its sender's count (transport/send_loss):
// the bytes charged on the window up to and including this packet, and the window's number. All
// zero on every other packet, and on packets of senders that name no place (older builds).
struct CreditPlace {
    std::uint64_t charged_to = 0;
    std::uint32_t window_id = 0;  // 0: no place named
    friend bool operator==(const CreditPlace&, const CreditPlace&) = default;
};

// A receiver's report once its host took a packet naming `taken`: the furthest place of the window
// it belongs to (another window's places start the report again); a packet that names no place
// leaves the report as it was, so that a window's sender reads nothing else.
constexpr CreditPlace after_taking(CreditPlace report, CreditPlace taken) noexcept {
    if (taken.window_id == 0) return report;
    if (taken.window_id != report.window_id || taken.charged_to > report.charged_to) return taken;
    return report;
}

// The 64 header bytes exactly as received (reserved bytes included, since they are
// authenticated), with typed accessors for the named fields.
class PacketHeader {
public:
    PacketHeader() noexcept { raw_.fill(0); }
    explicit PacketHeader(std::span<const std::uint8_t, HEADER_SIZE> bytes) noexcept;

    std::uint16_t magic() const noexcept { return get_u16(&raw_[hdr::MAGIC]); }
    std::uint8_t version() const noexcept { return raw_[hdr::VERSION]; }
    std::uint8_t flags() const noexcept { return raw_[hdr::FLAGS]; }
    std::uint16_t subprotocol_id() const noexcept { return get_u16(&raw_[hdr::SUBPROTOCOL_ID]); }
    std::uint32_t nonce_prefix() const noexcept { return get_u32(&raw_[hdr::NONCE_PREFIX]); }
    std::uint64_t packet_counter() const noexcept { return get_u64(&raw_[hdr::PACKET_COUNTER]); }
    std::uint64_t session_id() const noexcept { return get_u64(&raw_[hdr::SESSION_ID]); }
    std::uint64_t stream_id() const noexcept { return get_u64(&raw_[hdr::STREAM_ID]); }
    std::uint64_t sequence() const noexcept { return get_u64(&raw_[hdr::SEQUENCE]); }
    std::uint16_t payload_len() const noexcept { return get_u16(&raw_[hdr::PAYLOAD_LEN]); }
    std::uint16_t event_count() const noexcept { return get_u16(&raw_[hdr::EVENT_COUNT]); }
    CreditPlace place() const noexcept { return {get_u64(&raw_[hdr::CHARGED_TO]), get_u32(&raw_[hdr::WINDOW_ID])}; }

    bool is_handshake() const noexcept { return (flags() & FLAG_HANDSHAKE) != 0; }
    bool is_heartbeat() const noexcept { return (flags() & FLAG_HEARTBEAT) != 0; }

    std::span<const std::uint8_t, HEADER_SIZE> bytes() const noexcept { return raw_; }

private:
    std::array<std::uint8_t, HEADER_SIZE> raw_;
};

// Writes a header with the given fields and every reserved byte zero.
struct HeaderFields {
    std::uint8_t flags = 0;
    std::uint16_t subprotocol_id = 0;
    std::uint32_t nonce_prefix = 0;
    std::uint64_t packet_counter = 0;
    std::uint64_t session_id = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t sequence = 0;
    CreditPlace place;
    std::uint16_t payload_len = 0;
    std::uint16_t event_count = 0;
};
void write_header(std::uint8_t* out, const HeaderFields& f) noexcept;

// A received direct packet.
struct ParsedPacket {
    PacketHeader header;
    Bytes payload;  // bytes 64.. of the datagram, sharing its buffer
    SocketAddr source;

    // Absent when the datagram is not a direct packet of this protocol (short,
    // wrong magic or version, payload_len or event_count above the limits).
    static std::optional<ParsedPacket> parse(const Bytes& datagram, const SocketAddr& source);

    // The length rule every receiver applies before decrypting: data and subprotocol
    // packets must carry exactly payload_len bytes plus the tag; handshakes and
    // heartbeats are exempt.
    bool payload_len_consistent() const noexcept;
};

// The events of one decrypted payload, in frame order. Every event is handed out as a
// slice sharing the payload (no byte is copied); the list itself keeps one reference to
// the payload and the frame positions, so splitting a packet of many small events costs
// no reference count per event until a caller takes one.
class EventList {
public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Event i as a shared slice of the payload (i < size()).
    Bytes operator[](std::size_t i) const noexcept { return payload_.slice(frames_[i].offset, frames_[i].len); }
    // Event i as plain bytes, valid while the list (or another holder of the payload) lives.
    std::span<const std::uint8_t> view(std::size_t i) const noexcept {
        return {payload_.data() + frames_[i].offset, frames_[i].len};
    }
    std::vector<Bytes> to_vector() const;
    const Bytes& payload() const noexcept { return payload_; }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Bytes;
        using difference_type = std::ptrdiff_t;
        using reference = Bytes;
        iterator() = default;
        iterator(const EventList* l, std::size_t i) noexcept : list_(l), i_(i) {}
        Bytes operator*() const noexcept { return (*list_)[i_]; }
        iterator& operator++() noexcept {
            ++i_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator t = *this;
            ++i_;
            return t;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.i_ == b.i_; }

    private:
        const EventList* list_ = nullptr;
        std::size_t i_ = 0;
    };
    iterator begin() const noexcept { return {this, 0}; }
    iterator end() const noexcept { return {this, size_}; }

private:
    friend struct EventFrame;
    struct Frame {
        std::size_t offset;
        std::uint32_t len;
    };
    Bytes payload_;
    std::unique_ptr<Frame[]> frames_;  // room for min(payload / 4, count), size_ used
    std::size_t size_ = 0;
};

struct EventFrame {
    // Splits a decrypted payload into at most `count` events. A truncated frame ends
    // reading; bytes behind the last frame read are ignored.
    static EventList read_events(const Bytes& payload, std::uint16_t count);

    // Walks the frames read_events reads: f(offset, length) for each event, at most `max` of
    // them; returns how many there were.
    template <class F>
    static std::size_t for_each(std::span<const std::uint8_t> payload, std::size_t max, F&& f) {
        const std::uint8_t* p = payload.data();
        const std::size_t n = payload.size();
        std::size_t pos = 0, k = 0;
        while (k < max && n - pos >= 4) {
            const std::uint32_t len = get_u32(p + pos);
            pos += 4;
            if (n - pos < len) break;
            f(pos, len);
            pos += len;
            ++k;
        }
        return k;
    }
};

}  // namespace kiv::transport
