/*
 * Writes packet headers, checks received ones and cuts payloads into events. A datagram goes
 * through parse, which checks its size and header limits; payload_len_consistent then compares the
 * stated length with the bytes present, and the decrypted payload goes to read_events.
 */
#include "transport/packet.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::transport {

PacketHeader::PacketHeader(std::span<const std::uint8_t, HEADER_SIZE> bytes) noexcept {
    std::memcpy(raw_.data(), bytes.data(), HEADER_SIZE);
}

void write_header(std::uint8_t* out, const HeaderFields& f) noexcept {
    // Clears the bytes no field covers, 4 to 7 and 10 to 11; `out` needs room for HEADER_SIZE
    // bytes.
    std::memset(out, 0, HEADER_SIZE);
    put_u16(out + hdr::MAGIC, PACKET_MAGIC);
    out[hdr::VERSION] = PROTOCOL_VERSION;
    out[hdr::FLAGS] = f.flags;
    put_u16(out + hdr::SUBPROTOCOL_ID, f.subprotocol_id);
    put_u32(out + hdr::NONCE_PREFIX, f.nonce_prefix);
    put_u64(out + hdr::PACKET_COUNTER, f.packet_counter);
    put_u64(out + hdr::SESSION_ID, f.session_id);
    put_u64(out + hdr::STREAM_ID, f.stream_id);
    put_u64(out + hdr::SEQUENCE, f.sequence);
    put_u64(out + hdr::CHARGED_TO, f.place.charged_to);
    put_u32(out + hdr::WINDOW_ID, f.place.window_id);
    put_u16(out + hdr::PAYLOAD_LEN, f.payload_len);
    put_u16(out + hdr::EVENT_COUNT, f.event_count);
}

std::optional<ParsedPacket> ParsedPacket::parse(const Bytes& datagram, const SocketAddr& source) {
    // Has to come first: taking 64 bytes from a shorter span is undefined.
    if (datagram.size() < HEADER_SIZE) return std::nullopt;
    PacketHeader h(datagram.span().first<HEADER_SIZE>());
    if (h.magic() != PACKET_MAGIC) return std::nullopt;
    if (h.version() != PROTOCOL_VERSION) return std::nullopt;
    if (h.payload_len() > MAX_PAYLOAD_LEN) return std::nullopt;
    if (h.event_count() > MAX_EVENTS_PER_PACKET) return std::nullopt;
    return ParsedPacket{h, datagram.slice(HEADER_SIZE), source};
}

bool ParsedPacket::payload_len_consistent() const noexcept {
    if (header.is_handshake() || header.is_heartbeat()) return true;
    // The size test keeps the subtraction from wrapping. A payload_len of 100 needs 116 bytes
    // here.
    return payload.size() >= TAG_SIZE && header.payload_len() == payload.size() - TAG_SIZE;
}

EventList EventFrame::read_events(const Bytes& payload, std::uint16_t count) {
    EventList out;
    out.payload_ = payload;
    // Bounds the allocation by the bytes present: a 10-byte payload with a count of 5 gets room
    // for 2 frames.
    const std::size_t room = std::min<std::size_t>(payload.size() / 4, count);
    if (room == 0) return out;
    // Left uninitialized; for_each fills only the first size_ entries, so nothing beyond them may
    // be read.
    out.frames_ = std::make_unique_for_overwrite<EventList::Frame[]>(room);
    EventList::Frame* frames = out.frames_.get();
    // Each frame takes at least 4 bytes, so `room` frames always suffice.
    out.size_ = EventFrame::for_each(payload.span(), room, [&](std::size_t pos, std::uint32_t len) {
        *frames++ = {pos, len};
    });
    return out;
}

std::vector<Bytes> EventList::to_vector() const {
    std::vector<Bytes> v;
    v.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) v.push_back((*this)[i]);
    return v;
}

}  // namespace kiv::transport
