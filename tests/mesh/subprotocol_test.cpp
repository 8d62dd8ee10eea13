// Control payloads to a direct peer, checked by opening what arrives with the receiving session.
#include <gtest/gtest.h>

#include "mesh/node.hpp"
#include "runtime/time.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;

struct Opened {
    transport::PacketHeader header;
    std::vector<Bytes> events;
};

// The next datagram from peer `from` on `node`'s socket (the node is not started, so nothing else
// reads it), opened with the node's session for that peer. Datagrams from elsewhere are skipped.
// The default limit is only a safety net: a datagram sent on loopback comes within milliseconds.
std::optional<Opened> receive_from_peer(MeshFixture& f, MeshNode& node, std::uint64_t from,
                                        std::chrono::milliseconds limit = 30s) {
    const auto peer = node.peers->get(from);
    if (!peer) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<transport::Datagram> datagram;
    while (!datagram) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto got = f.run(rt::timeout(left, node.socket->recv_from()));
        if (!got || !*got) return std::nullopt;
        if ((*got)->from == peer->addr) datagram = std::move(**got);
    }
    auto pkt = transport::ParsedPacket::parse(datagram->bytes, datagram->from);
    if (!pkt || !pkt->payload_len_consistent()) return std::nullopt;
    auto& rx = peer->session->rx_cipher();
    const std::uint64_t ctr = pkt->header.packet_counter();
    if (!rx.check_rx_counter(ctr)) return std::nullopt;
    auto plain = rx.decrypt(ctr, transport::associated_data(pkt->header), pkt->payload.span());
    if (!plain || !rx.update_rx_counter(ctr)) return std::nullopt;
    return Opened{pkt->header, transport::EventFrame::read_events(*plain, pkt->header.event_count()).to_vector()};
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SendSubprotocol, OneEventPerPacketOnTheSubprotocolsStream) {
    MeshFixture f;
    auto [a, b] = f.joined_pair();
    ASSERT_TRUE(a && b);
    const auto session = a->peers->get(b->node_id)->session;

    for (const std::string_view payload : {"first", "second", ""}) {
        const auto p = bytes_of(payload);
        ASSERT_TRUE(f.run(a->send_subprotocol(b->local_addr(), 0x0C00, p)));
        auto got = receive_from_peer(f, *b, a->node_id);
        ASSERT_TRUE(got) << payload;
        EXPECT_EQ(got->header.subprotocol_id(), 0x0C00);
        EXPECT_EQ(got->header.stream_id(), 0x0C00u);
        EXPECT_EQ(got->header.flags(), 0);
        ASSERT_EQ(got->events.size(), 1u);  // an empty payload is one empty event
        EXPECT_EQ(got->events[0].view(), payload);
    }
    bool seen = session->read_stream(0x0C00, [](const transport::StreamState& s) {
        EXPECT_EQ(s.tx_seq.load(), 3u);  // sequences 0, 1, 2
        EXPECT_EQ(s.tx_window, 65536u);
        EXPECT_EQ(s.fairness_weight, 1);
        EXPECT_EQ(s.epoch, 0u);
    });
    EXPECT_TRUE(seen);
}

TEST(SendSubprotocol, RefusalsSendNothingAndCreateNothing) {
    MeshFixture f;
    auto [a, b] = f.joined_pair();
    ASSERT_TRUE(a && b);
    const auto session = a->peers->get(b->node_id)->session;
    const auto stranger = *SocketAddr::parse("127.0.0.1:9");

    struct Case {
        const char* name;
        SocketAddr to;
        std::size_t size;
        std::optional<std::string> error;  // none: success without a datagram
    };
    const Case cases[] = {
        {"unknown address", stranger, 10, "connection error: unknown peer"},
        {"one byte over the limit", b->local_addr(), 8109, "connection error: event too large: 8109 bytes (limit 8108)"},
        {"beyond the header's length field", b->local_addr(), 70000,
         "connection error: event too large: 70000 bytes (limit 8108)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> payload(c.size, 0xAB);
        auto r = f.run(a->send_subprotocol(c.to, 0x0A00, payload));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), *c.error);
    }
    a->partition(b->local_addr());
    EXPECT_TRUE(f.run(a->send_subprotocol(b->local_addr(), 0x0A00, bytes_of("cut off"))));
    EXPECT_FALSE(session->read_stream(0x0A00, [](const transport::StreamState&) {}));  // no stream, no sequence
    EXPECT_FALSE(receive_from_peer(f, *b, a->node_id, 200ms));

    a->heal(b->local_addr());
    const std::vector<std::uint8_t> largest(8108, 0x5A);
    ASSERT_TRUE(f.run(a->send_subprotocol(b->local_addr(), 0x0A00, largest)));
    auto got = receive_from_peer(f, *b, a->node_id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->events.at(0).size(), 8108u);
    EXPECT_EQ(got->header.sequence(), 0u);  // the refused sends took no sequence number
}

}  // namespace
}  // namespace kiv::mesh
