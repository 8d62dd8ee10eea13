// What a peer holding a session key can put inside a packet: any plaintext, event count,
// subprotocol, stream, sequence and named place. The input picks the header fields and the
// plaintext, the harness seals them under the peer's key, and the node's local processing must
// take them (into streams, inbound queues, grants or migration refusals) or drop them without a
// crash.
//
// The node also sends: before the packet, an input may charge a packet's credit on one of the
// node's own streams to the peer, as a send that left, so that grants have something to return.
// A grant names a place in the sender's count of one window, whose number is random per process;
// an input may have the harness take the 24-byte grants it carries relative to the named stream's
// books (window number XOR the stream's, place added to the stream's mark), so that a window field
// of 0 names the stream's own window and a place field below what is in flight a place within the
// charge. The books are counters and no charge is left to refund, so nothing grows over a long
// run: once the window is full, charges are refused (but for a probe now and then) until such a
// grant brings the credit back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mesh/node.hpp"
#include "mesh/stream.hpp"
#include "mesh/window_grant.hpp"
#include "transport/session.hpp"

namespace {

using namespace kiv;

constexpr std::uint16_t kSubprotocols[] = {0, mesh::kSubprotocolMigration, mesh::kSubprotocolMembership,
                                           mesh::kSubprotocolWindowGrant, mesh::kSubprotocolAnnouncement, 0x0001};

struct Target {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<mesh::MeshNode> node;
    std::unique_ptr<mesh::DispatchCtx> ctx;
    std::shared_ptr<transport::KivSession> rx, tx;  // the node's session, and the peer's side of it
    transport::SocketAddr source = *transport::SocketAddr::parse("127.0.0.1:40000");

    Target() {
        runtime = *rt::Runtime::create("kvfuzz", 1);
        mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
        node = *runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
        std::array<std::uint8_t, 32> k{};
        k.fill(0x42);
        auto keys = [&] {
            transport::SessionKeys s;
            s.tx_key = transport::Key(std::span<const std::uint8_t, 32>(k));
            s.rx_key = transport::Key(std::span<const std::uint8_t, 32>(k));
            s.session_id = 0x0102030405060708ull;
            return s;
        };
        rx = transport::KivSession::create(keys(), source, 4, false);
        tx = transport::KivSession::create(keys(), node->local_addr(), 4, false);
        node->peers->insert(7, mesh::PeerEntry{source, rx, 7, {}});
        node->addr_to_peer->insert(source, 7);
        node->peer_addrs->insert(7, source);
        (void)node->open_stream(7, 1, mesh::StreamConfig{65536, 1, true});
        ctx = std::make_unique<mesh::DispatchCtx>(*node);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target t;
    if (size < 4) return 0;
    // Byte 0: subprotocol (bits 0-4); bit 5: a charge follows (3 bytes); bit 6: grants relative to
    // the books; bit 7: a place in the sender's window follows (12 bytes, before the charge).
    // Byte 1: stream id (small, so streams repeat); bytes 2-3: event count.
    transport::HeaderFields f;
    f.subprotocol_id = kSubprotocols[(data[0] & 0x1F) % std::size(kSubprotocols)];
    f.stream_id = data[1] == 0xFF ? UINT64_MAX : data[1] % 8;
    f.sequence = data[1] >> 3;
    f.event_count = static_cast<std::uint16_t>((data[2] | data[3] << 8) % (transport::MAX_EVENTS_PER_PACKET + 1));
    std::size_t at = 4;
    if ((data[0] & 0x80) != 0 && size >= at + 12) {
        f.place = {transport::get_u64(data + at), transport::get_u32(data + at + 8)};
        at += 12;
    }
    // The charge: the stream (byte, mod 8), then the packet's bytes past the 81 of the smallest one
    // with data (u16). A reservation granted (or a probe charged instead) is sent: it stays charged.
    if ((data[0] & 0x20) != 0 && size >= at + 3) {
        const std::uint32_t bytes =
            transport::PROBE_BYTES + 1 + static_cast<std::uint32_t>(data[at + 1] | data[at + 2] << 8);
        auto out = transport::KivSession::try_acquire_tx_credit_inner(t.rx, data[at] % 8, false, 0, bytes);
        if (out.guard) out.guard->disarm();
        at += 3;
    }
    std::vector<std::uint8_t> plain(data + at, data + std::min(size, transport::MAX_PAYLOAD_LEN + at));
    if ((data[0] & 0x40) != 0 && f.subprotocol_id == mesh::kSubprotocolWindowGrant) {
        transport::EventFrame::for_each(plain, f.event_count, [&](std::size_t pos, std::uint32_t len) {
            if (len != mesh::kWindowGrantSize) return;
            std::uint8_t* g = plain.data() + pos;
            t.rx->read_stream(transport::get_u64(g), [&](const transport::StreamState& st) {
                transport::put_u64(g + 8, transport::get_u64(g + 8) + st.send.books().mark());
                transport::put_u32(g + 16, transport::get_u32(g + 16) ^ st.send.books().window_id());
            });
        });
    }
    f.nonce_prefix = transport::nonce_prefix_of(t.tx->session_id());
    f.session_id = t.tx->session_id();
    f.payload_len = static_cast<std::uint16_t>(plain.size());
    std::vector<std::uint8_t> pkt(transport::HEADER_SIZE);
    transport::write_header(pkt.data(), f);
    const auto ad = transport::associated_data(std::span<const std::uint8_t, transport::HEADER_SIZE>(pkt.data(), 64));
    auto loan = t.tx->pool().get();
    const auto counter = loan.builder().cipher().encrypt_in_place(ad, plain);
    transport::put_u64(pkt.data() + transport::hdr::PACKET_COUNTER, *counter);
    pkt.insert(pkt.end(), plain.begin(), plain.end());
    auto parsed = transport::ParsedPacket::parse(Bytes::from_vector(std::move(pkt)), t.source);
    if (!parsed) std::abort();
    // Grants and refusals are sent only from runtime threads; here the handling runs alone.
    if (!kiv::mesh::MeshNode::process_local_packet(*parsed, t.rx, *t.ctx)) std::abort();
    // Keep the inbound queues from growing without bound over a long run.
    (void)t.runtime->block_on(t.node->poll_shard(static_cast<std::uint16_t>(f.stream_id % 4), std::nullopt, 1 << 20));
    return 0;
}
