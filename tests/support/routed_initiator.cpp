/*
 * Plays the initiator by hand: create() writes message 1 and keeps the Noise state and both ids,
 * and finish() checks the routed reply against those ids before feeding its payload to that same
 * state. The session keys this yields are what routed_data_packet() takes to build traffic for the
 * new session.
 */
#include "support/routed_initiator.hpp"

#include "mesh/prologue.hpp"
#include "mesh/routing_header.hpp"
#include "transport/builder.hpp"
#include "transport/packet.hpp"

namespace kiv::test {

std::expected<RoutedInitiator, std::string> RoutedInitiator::create(const RoutedInitiatorOptions& o) {
    // Noise needs the same prologue on both sides, so overriding the responder id here spoils the
    // handshake while the packet is still addressed to responder_id.
    const auto prologue = mesh::handshake_prologue(o.initiator_id, o.prologue_responder.value_or(o.responder_id));
    auto hs = transport::NoiseHandshake::initiator_with_prologue(o.psk, o.responder_public, prologue);
    if (!hs) return std::unexpected(hs.error().display());
    std::vector<std::uint8_t> payload(8);
    transport::put_u64(payload.data(), o.initiator_id);
    if (o.payload) payload = *o.payload;
    auto msg1 = hs->write_message_with_payload(payload);
    if (!msg1) return std::unexpected(msg1.error().display());
    transport::PacketBuilder builder{transport::Key()};
    const Bytes packet = builder.build_handshake(*msg1);
    // The header's source holds 32 bits, so an initiator id of 0x100000002 goes out as 2.
    auto d = mesh::rt_hdr::wrap(o.source.value_or(static_cast<std::uint32_t>(o.initiator_id)), o.responder_id,
                                packet.span());
    return RoutedInitiator(std::move(*hs), std::move(d), o.initiator_id, o.responder_id);
}

std::expected<transport::SessionKeys, std::string> RoutedInitiator::finish(std::span<const std::uint8_t> reply) && {
    using namespace mesh::rt_hdr;
    // The length is tested first, so the reads after it have a whole routing header, and an inner
    // header behind it.
    if (reply.size() < SIZE + transport::HEADER_SIZE || reply[0] != MAGIC0 || reply[1] != MAGIC1)
        return std::unexpected("not a routed packet");
    // Only the low 32 bits of the responder's id can be compared, while the destination must match
    // our full 64-bit id.
    if (transport::get_u32(reply.data() + SOURCE) != static_cast<std::uint32_t>(responder_))
        return std::unexpected("wrong source");
    if (transport::get_u64(reply.data() + DESTINATION) != initiator_) return std::unexpected("wrong destination");
    auto inner = transport::ParsedPacket::parse(Bytes::copy_from(reply.subspan(SIZE)), transport::SocketAddr());
    if (!inner || !inner->header.is_handshake()) return std::unexpected("inner packet is not a handshake");
    auto read = hs_.read_message(inner->payload.span());
    if (!read) return std::unexpected(read.error().display());
    // Moves the handshake state out, which is why finish() needs an rvalue and can complete an
    // initiator once.
    auto keys = std::move(hs_).into_session_keys();
    if (!keys) return std::unexpected(keys.error().display());
    return std::move(*keys);
}

std::vector<std::uint8_t> routed_data_packet(const transport::SessionKeys& keys, std::uint32_t source,
                                             std::uint64_t destination, std::uint64_t stream_id,
                                             std::span<const std::string> events) {
    // The counter starts at zero on each call, so a second call with the same keys does not
    // continue the first one's count.
    transport::PacketBuilder builder(keys.tx_key, keys.session_id, std::make_shared<std::atomic<std::uint64_t>>(0));
    std::vector<Bytes> payloads;
    for (const auto& e : events) payloads.push_back(Bytes::copy_from(std::string_view(e)));
    const Bytes packet = builder.build(stream_id, 0, payloads, 0);
    return mesh::rt_hdr::wrap(source, destination, packet.span());
}

}  // namespace kiv::test
