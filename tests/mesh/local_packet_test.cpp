// What a started node does with packets of a real session: the checks before delivery, the
// receive-side accounting and grants, and the grants it applies to its own streams. Packets are
// sealed with the sending node's session, so every one of them is genuine unless a row breaks it.
#include <gtest/gtest.h>

#include <limits>

#include "mesh/node.hpp"
#include "mesh/window_grant.hpp"
#include "support/mesh_fixture.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using kiv::test::MeshFixture;
using kiv::test::wait_until;

std::vector<std::uint8_t> frame(std::string_view text) {
    std::vector<std::uint8_t> out(4 + text.size());
    transport::put_u32(out.data(), static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), out.begin() + 4);
    return out;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Seals `plain` under the session's send key behind a header with the given fields and packet
// counter, if given; the session's counter then goes on after the higher of the two.
Bytes seal(transport::KivSession& s, transport::HeaderFields f, std::vector<std::uint8_t> plain,
           std::optional<std::uint64_t> counter = std::nullopt) {
    f.nonce_prefix = transport::nonce_prefix_of(s.session_id());
    f.session_id = s.session_id();
    f.payload_len = static_cast<std::uint16_t>(plain.size());
    std::vector<std::uint8_t> pkt(transport::HEADER_SIZE);
    transport::write_header(pkt.data(), f);
    const auto ad = transport::associated_data(std::span<const std::uint8_t, transport::HEADER_SIZE>(pkt.data(), 64));
    const std::uint64_t resume = s.send_counter()->load();
    if (counter) s.send_counter()->store(*counter);
    auto loan = s.pool().get();
    const auto used = loan.builder().cipher().encrypt_in_place(ad, plain);
    if (counter) {
        const bool ahead = *counter >= resume && *counter != std::numeric_limits<std::uint64_t>::max();
        s.send_counter()->store(ahead ? *counter + 1 : resume);
    }
    transport::put_u64(pkt.data() + transport::hdr::PACKET_COUNTER, *used);
    pkt.insert(pkt.end(), plain.begin(), plain.end());
    return Bytes::from_vector(std::move(pkt));
}

transport::HeaderFields data(std::uint64_t stream, std::uint64_t seq, std::uint16_t events,
                             std::uint16_t subprotocol = 0) {
    transport::HeaderFields f;
    f.stream_id = stream;
    f.sequence = seq;
    f.event_count = events;
    f.subprotocol_id = subprotocol;
    return f;
}

struct LocalPair {
    MeshFixture f;
    std::shared_ptr<MeshNode> a, b;  // both started; the rows seal on a's session and send to b
    std::shared_ptr<transport::KivSession> ab, ba;
    std::uint64_t marker_seq = 0;
    LocalPair() {
        std::tie(a, b) = f.joined_pair();
        if (!a || !b) throw std::runtime_error("pair set-up failed");
        f.start(*a);
        f.start(*b);
        ab = a->peers->get(b->node_id)->session;
        ba = b->peers->get(a->node_id)->session;
    }
    std::uint64_t next_counter() const { return ab->send_counter()->load(); }
    void send_ab(const Bytes& d) { ASSERT_TRUE(f.run(a->socket->send_to(d.span(), b->local_addr()))); }
    void send_ba(const Bytes& d) { ASSERT_TRUE(f.run(b->socket->send_to(d.span(), a->local_addr()))); }
    std::vector<StoredEvent> drain(std::uint16_t shard) {
        return f.run(b->poll_shard(shard, std::nullopt, 10000))->events;
    }
    // Everything sent to b before has been handled once a marker on shard 0 comes out: one receive
    // task takes one socket's datagrams in order.
    void flush_b() {
        send_ab(seal(*ab, data(1000, marker_seq++, 1), frame("marker")));
        ASSERT_TRUE(wait_until([&] { return !drain(0).empty(); }));
    }
    std::uint64_t consumed_at_b(std::uint64_t stream) const {
        std::uint64_t v = 0;
        ba->read_stream(stream, [&](const transport::StreamState& s) { v = s.rx_consumed.load(); });
        return v;
    }
    StreamStats stats_at_b(std::uint64_t stream) const { return b->stream_stats(a->node_id, stream).value(); }
    StreamStats stats_at_a(std::uint64_t stream) const { return a->stream_stats(b->node_id, stream).value(); }
};

TEST(LocalPacket, ChecksBeforeDelivery) {
    LocalPair p;
    struct Case {
        const char* name;
        std::function<std::vector<Bytes>(LocalPair&, std::uint64_t stream)> datagrams;
        std::size_t delivered;
    };
    auto valid = [](LocalPair& p, std::uint64_t stream, std::optional<std::uint64_t> counter = std::nullopt) {
        return seal(*p.ab, data(stream, 0, 1), frame("event"), counter);
    };
    auto plus_one_byte = [](const Bytes& d) {
        auto v = d.to_vector();
        v.push_back(0);
        return Bytes::from_vector(std::move(v));
    };
    auto bad_tag = [](const Bytes& d) {
        auto v = d.to_vector();
        v.back() ^= 1;
        return Bytes::from_vector(std::move(v));
    };
    const Case cases[] = {
        {"well formed", [&](LocalPair& p, std::uint64_t s) { return std::vector{valid(p, s)}; }, 1},
        {"one byte longer than its payload length, then the same counter well formed",
         [&](LocalPair& p, std::uint64_t s) {
             const auto c = p.next_counter();
             return std::vector{plus_one_byte(valid(p, s, c)), valid(p, s, c)};
         },
         1},
        {"a bad tag, then the same counter genuine",
         [&](LocalPair& p, std::uint64_t s) {
             const auto c = p.next_counter();
             return std::vector{bad_tag(valid(p, s, c)), valid(p, s, c)};
         },
         1},
        {"a second copy",
         [&](LocalPair& p, std::uint64_t s) {
             const auto d = valid(p, s);
             return std::vector{d, d};
         },
         1},
        {"counter 2^64 - 1",
         [&](LocalPair& p, std::uint64_t s) { return std::vector{valid(p, s, std::numeric_limits<std::uint64_t>::max())}; },
         0},
        {"1024 ahead", [&](LocalPair& p, std::uint64_t s) { return std::vector{valid(p, s, p.next_counter() + 1024)}; }, 1},
        // No bound ahead: a burst of more than 1024 lost datagrams must not lock the session out.
        {"1025 ahead", [&](LocalPair& p, std::uint64_t s) { return std::vector{valid(p, s, p.next_counter() + 1025)}; }, 1},
        {"an old counter not seen yet",
         [&](LocalPair& p, std::uint64_t s) { return std::vector{valid(p, s, p.next_counter() - 1000)}; }, 1},
        {"an old counter outside the window",
         [&](LocalPair& p, std::uint64_t s) { return std::vector{valid(p, s, p.next_counter() - 1025)}; }, 0},
        {"framing cut inside the third event",
         [&](LocalPair& p, std::uint64_t s) {
             auto cut = frame("third");
             cut.resize(6);
             return std::vector{seal(*p.ab, data(s, 0, 3), cat({frame("one"), frame("two"), cut}))};
         },
         2},
        {"fewer events counted than framed",
         [&](LocalPair& p, std::uint64_t s) {
             return std::vector{seal(*p.ab, data(s, 0, 2), cat({frame("one"), frame("two"), frame("three")}))};
         },
         2},
    };
    std::uint64_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name).starts_with("an old")) {
            // Make room behind the window's front first.
            p.ab->send_counter()->fetch_add(2000);
            p.send_ab(valid(p, 999));
            p.flush_b();
            (void)p.drain(999 % 4);
        }
        for (const auto& d : c.datagrams(p, stream)) p.send_ab(d);
        p.flush_b();
        EXPECT_EQ(p.drain(1).size(), c.delivered);
        stream += 4;  // shard 1 every time
    }
}

TEST(LocalPacket, ReceiveAccountingAndGrants) {
    LocalPair p;
    // A reliable windowed stream at the receiver.
    ASSERT_TRUE(p.b->open_stream(p.a->node_id, 5, StreamConfig{65536, 1, true}));
    const std::string ninety_six(96, 'x');  // framed: 100 bytes of plaintext

    // Counted and granted once b's host has taken it, not when it arrives.
    p.send_ab(seal(*p.ab, data(5, 0, 1), frame(ninety_six)));
    p.flush_b();
    EXPECT_EQ(p.stats_at_b(5).rx_seq, 0u);
    EXPECT_EQ(p.stats_at_b(5).inbound_pending, 1u);
    EXPECT_EQ(p.consumed_at_b(5), 0u);
    EXPECT_EQ(p.stats_at_b(5).credit_grants_sent, 0u);
    EXPECT_EQ(p.drain(1).size(), 1u);
    EXPECT_EQ(p.stats_at_b(5).inbound_pending, 0u);
    EXPECT_EQ(p.consumed_at_b(5), 180u);
    EXPECT_TRUE(wait_until([&] { return p.stats_at_b(5).credit_grants_sent == 1; }));

    // The same sequence again is refused by the reliability mode, which keeps its sequence number;
    // but the host takes the packet all the same, so it is counted and granted (a sender that opened
    // the stream anew starts its numbers again).
    p.send_ab(seal(*p.ab, data(5, 0, 1), frame("again")));
    p.flush_b();
    EXPECT_EQ(p.drain(1).size(), 1u);
    EXPECT_EQ(p.consumed_at_b(5), 180u + 89u);
    EXPECT_EQ(p.stats_at_b(5).rx_seq, 0u);
    EXPECT_TRUE(wait_until([&] { return p.stats_at_b(5).credit_grants_sent == 2; }));

    // A packet without events (a sender's probe) waits in its place too: counted at 80 bytes and
    // granted once a poll reaches it, with nothing for the host.
    p.send_ab(seal(*p.ab, data(5, 3, 0), {}));
    p.flush_b();
    EXPECT_EQ(p.stats_at_b(5).rx_seq, 3u);
    EXPECT_EQ(p.consumed_at_b(5), 269u);
    EXPECT_TRUE(p.drain(1).empty());
    EXPECT_EQ(p.consumed_at_b(5), 349u);
    EXPECT_TRUE(wait_until([&] { return p.stats_at_b(5).credit_grants_sent == 3; }));

    // A packet that names its place in its sender's window: what the stream's grants report once
    // the host took it, the furthest place of the window its latest packet came from.
    auto placed = [](std::uint64_t seq, std::uint64_t charged_to, std::uint32_t window) {
        auto f = data(5, seq, 1);
        f.place = {charged_to, window};
        return f;
    };
    for (const auto& [seq, to, window] : {std::tuple{4, 5000, 77u}, std::tuple{5, 4000, 77u}, std::tuple{6, 300, 78u}}) {
        p.send_ab(seal(*p.ab, placed(seq, to, window), frame("x")));
    }
    p.flush_b();
    EXPECT_EQ(p.drain(1).size(), 3u);
    transport::CreditPlace taken;
    p.ba->read_stream(5, [&](const transport::StreamState& st) { taken = st.taken(); });
    EXPECT_EQ(taken, (transport::CreditPlace{300, 78}));
    EXPECT_TRUE(wait_until([&] { return p.stats_at_b(5).credit_grants_sent == 4; }));

    // A stream nobody opened is made by its first packet, with the default window.
    p.send_ab(seal(*p.ab, data(9, 0, 0), {}));
    p.flush_b();
    EXPECT_EQ(p.stats_at_b(9).tx_window, 65536u);
    EXPECT_TRUE(p.drain(1).empty());
    EXPECT_EQ(p.consumed_at_b(9), 80u);

    // A receiver without a window neither counts nor grants.
    ASSERT_TRUE(p.b->open_stream(p.a->node_id, 13, StreamConfig{0, 1, false}));
    p.send_ab(seal(*p.ab, data(13, 0, 1), frame("x")));
    p.flush_b();
    EXPECT_EQ(p.consumed_at_b(13), 0u);
    EXPECT_EQ(p.stats_at_b(13).rx_seq, 0u);
    EXPECT_EQ(p.stats_at_b(13).credit_grants_sent, 0u);
}

TEST(LocalPacket, GrantsAppliedToTheSendersStreams) {
    LocalPair p;
    // b's streams have no window, so b sends no grants of its own; the rows send them.
    for (std::uint64_t s : {1, 2, 3, 4}) ASSERT_TRUE(p.b->open_stream(p.a->node_id, s, StreamConfig{0, 1, false}));
    std::vector<StreamHandle> h;
    for (std::uint64_t s : {1, 2, 3, 4}) h.push_back(*p.a->open_stream(p.b->node_id, s, StreamConfig{65536, 1, false}));
    for (auto& handle : h) ASSERT_TRUE(p.f.run(p.a->send_on_stream(handle, {Bytes::copy_from(std::string(1000, 'g'))})));
    const std::uint32_t after_send = 65536 - 1084;

    auto grant_packet = [&](std::initializer_list<std::vector<std::uint8_t>> events) {
        std::vector<std::uint8_t> plain;
        for (const auto& e : events) {
            auto f = frame(std::string_view(reinterpret_cast<const char*>(e.data()), e.size()));
            plain.insert(plain.end(), f.begin(), f.end());
        }
        return seal(*p.ba, data(kGrantStreamId, 0, static_cast<std::uint16_t>(events.size()), kSubprotocolWindowGrant),
                    plain);
    };
    auto grant = [](std::uint64_t stream, std::uint64_t taken_to, std::uint32_t window = 0) {
        const auto g = encode_window_grant({stream, taken_to, window});
        return std::vector<std::uint8_t>(g.span().begin(), g.span().end());
    };
    auto window_of = [&](std::uint64_t stream) {
        std::uint32_t id = 0;
        p.ab->read_stream(stream, [&](const transport::StreamState& st) { id = st.send.books().window_id(); });
        return id;
    };
    // Stream 4's counter shows that everything sent before it was handled.
    std::uint64_t flushes = 0;
    auto flush_a = [&] {
        p.send_ba(grant_packet({grant(4, 0)}));
        ++flushes;
        ASSERT_TRUE(wait_until([&] { return p.stats_at_a(4).credit_grants_received == flushes; }));
    };

    // Odd sizes are not grants.
    auto g15 = grant(1, 1084), g17 = grant(1, 1084);
    g15.pop_back();
    g17.push_back(0);
    p.send_ba(grant_packet({g15, g17}));
    flush_a();
    EXPECT_EQ(p.stats_at_a(1).credit_grants_received, 0u);
    EXPECT_EQ(p.stats_at_a(1).tx_credit_remaining, after_send);

    // Another window's place, and a running total past what was sent, return nothing; a place of
    // the stream's own window does.
    p.send_ba(grant_packet({grant(1, 1084, transport::next_window_id()), grant(1, 1ull << 40)}));
    flush_a();
    EXPECT_EQ(p.stats_at_a(1).credit_grants_received, 2u);
    EXPECT_EQ(p.stats_at_a(1).tx_credit_remaining, after_send);
    p.send_ba(grant_packet({grant(1, 1084, window_of(1))}));
    flush_a();
    EXPECT_EQ(p.stats_at_a(1).tx_credit_remaining, 65536u);

    // A stream closed or evicted less than 2 s ago ignores running totals, which may be the old
    // stream's; after that the record goes and the total applies.
    p.ab->recently_closed().insert(3, clock::mono_ns() - 2'500'000'000);
    p.send_ba(grant_packet({grant(3, 1084)}));
    flush_a();
    EXPECT_EQ(p.stats_at_a(3).credit_grants_received, 1u);
    EXPECT_EQ(p.stats_at_a(3).tx_credit_remaining, 65536u);
    EXPECT_FALSE(p.ab->recently_closed().contains(3));
    // A record 1.5 s old turns 2 s old half a second on: a round that a loaded machine held up
    // that long before its readings proves nothing, and is made again on a stream like 2.
    for (std::uint64_t young = 2;; young = young == 2 ? 5 : young + 1) {
        ASSERT_LT(young, 10u) << "no round was read within half a second";
        if (young != 2) {
            ASSERT_TRUE(p.b->open_stream(p.a->node_id, young, StreamConfig{0, 1, false}));
            const auto handle = p.a->open_stream(p.b->node_id, young, StreamConfig{65536, 1, false});
            ASSERT_TRUE(handle);
            ASSERT_TRUE(p.f.run(p.a->send_on_stream(*handle, {Bytes::copy_from(std::string(1000, 'g'))})));
        }
        const std::uint64_t now = clock::mono_ns();
        p.ab->recently_closed().insert(young, now - 1'500'000'000);
        p.send_ba(grant_packet({grant(young, 1084)}));
        flush_a();
        const StreamStats stats = p.stats_at_a(young);
        const bool recorded = p.ab->recently_closed().contains(young);
        if (clock::mono_ns() - now >= 500'000'000) continue;
        EXPECT_EQ(stats.credit_grants_received, 0u);
        EXPECT_EQ(stats.tx_credit_remaining, after_send);
        EXPECT_TRUE(recorded);
        break;
    }
}

}  // namespace
}  // namespace kiv::mesh
