#pragma once
// Helpers shared by the transport tests.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/cipher.hpp"
#include "transport/handshake.hpp"
#include "transport/noise.hpp"
#include "transport/packet.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"

namespace kiv::transport::noise {
// Fixed ephemeral keys, for reproducing published vectors only.
struct HandshakeTestAccess {
    static void set_ephemeral(HandshakeState& hs, std::span<const std::uint8_t, 32> secret) {
        hs.fixed_ephemeral_ = Secret<32>(secret);
    }
    static void set_ephemeral(NoiseHandshake& hs, std::span<const std::uint8_t, 32> secret) {
        set_ephemeral(hs.state_, secret);
    }
};
}  // namespace kiv::transport::noise

namespace kiv::transport::testing {

inline Key key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> k;
    k.fill(fill);
    return Key(std::span<const std::uint8_t, 32>(k));
}

inline std::vector<std::uint8_t> unhex(std::string_view s) { return *kiv::hex::decode(s); }

inline Bytes text(std::string_view s) { return Bytes::copy_from(s); }

inline SocketAddr loopback(std::uint16_t port = 4000) {
    return *SocketAddr::parse("127.0.0.1:" + std::to_string(port));
}

// A receiver's whole path for a data or subprotocol packet: parse, length rule,
// replay pre-check, decryption, commit, frames. Absent when the packet is dropped.
inline std::optional<std::vector<Bytes>> receive(PacketCipher& rx, const Bytes& datagram) {
    auto pkt = ParsedPacket::parse(datagram, loopback());
    if (!pkt || pkt->header.is_handshake() || !pkt->payload_len_consistent()) return std::nullopt;
    const std::uint64_t ctr = pkt->header.packet_counter();
    if (!rx.check_rx_counter(ctr)) return std::nullopt;
    auto plain = rx.decrypt(ctr, associated_data(pkt->header), pkt->payload.span());
    if (!plain) return std::nullopt;
    if (!rx.update_rx_counter(ctr)) return std::nullopt;
    return EventFrame::read_events(*plain, pkt->header.event_count()).to_vector();
}

}  // namespace kiv::transport::testing
