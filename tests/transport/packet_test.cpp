/*
 * Checks the wire format: the 64-byte packet header, the event frames inside a payload, and socket
 * addresses as text. Header tests build a datagram with write_header, may damage it, and parse it
 * back. They tell apart a packet that does not parse from one that parses but whose payload_len
 * disagrees with the bytes received. Payloads and events are expected to be slices of the received
 * buffer, not copies.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.hpp"
#include "transport/address.hpp"
#include "transport/packet.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace kiv::transport::testing;

namespace {

// The buffer is filled with 0xAB before the header is written, so a header byte that write_header
// skips shows up.
std::vector<std::uint8_t> datagram(const HeaderFields& f, std::size_t payload_bytes) {
    std::vector<std::uint8_t> d(HEADER_SIZE + payload_bytes, 0xAB);
    write_header(d.data(), f);
    return d;
}

}  // namespace

TEST(PacketHeader, FieldsRoundTripLittleEndian) {
    // Bytes differ within each multi-byte field, so a wrong byte order shows. payload_len 4077 and
    // event_count 801 stay under the parse limits of 8112 and 2028, so the header parses although
    // no payload follows it.
    HeaderFields f{.flags = FLAG_RELIABLE,
                   .subprotocol_id = 0x0102,
                   .nonce_prefix = 0x03040506,
                   .packet_counter = 0x0708090A0B0C0D0Eull,
                   .session_id = 0x1112131415161718ull,
                   .stream_id = 0x2122232425262728ull,
                   .sequence = 0x3132333435363738ull,
                   .payload_len = 0x0FED,
                   .event_count = 0x0321};
    auto d = datagram(f, 0);
    // Magic 0x4B49 goes out low byte first; counters are little-endian.
    EXPECT_EQ(d[0], 0x49);
    EXPECT_EQ(d[1], 0x4B);
    EXPECT_EQ(d[2], 1);
    EXPECT_EQ(d[8], 0x02);
    EXPECT_EQ(d[16], 0x0E);
    EXPECT_EQ(d[23], 0x07);
    // The fields set above have no zero bytes, so these offsets belong to none of them; they must
    // be written as zero over the 0xAB fill.
    for (std::size_t i : {4, 5, 6, 7, 10, 11, 48, 52, 56, 59}) EXPECT_EQ(d[i], 0) << i;

    auto p = ParsedPacket::parse(Bytes::from_vector(std::move(d)), loopback(9));
    ASSERT_TRUE(p);
    const PacketHeader& h = p->header;
    EXPECT_EQ(h.magic(), PACKET_MAGIC);
    EXPECT_EQ(h.version(), PROTOCOL_VERSION);
    EXPECT_EQ(h.flags(), FLAG_RELIABLE);
    EXPECT_EQ(h.subprotocol_id(), 0x0102);
    EXPECT_EQ(h.nonce_prefix(), 0x03040506u);
    EXPECT_EQ(h.packet_counter(), 0x0708090A0B0C0D0Eull);
    EXPECT_EQ(h.session_id(), 0x1112131415161718ull);
    EXPECT_EQ(h.stream_id(), 0x2122232425262728ull);
    EXPECT_EQ(h.sequence(), 0x3132333435363738ull);
    EXPECT_EQ(h.payload_len(), 0x0FED);
    EXPECT_EQ(h.event_count(), 0x0321);
    EXPECT_EQ(p->source, loopback(9));
    // One half of the id alone would give 0x11111111 or 0x22222222; the expected prefix needs
    // both.
    EXPECT_EQ(nonce_prefix_of(0x1111111122222222ull), 0x33333333u);
}

TEST(ParsedPacket, ParseChecksAndLengthRule) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> mutate;
        bool parses;
        bool length_consistent;  // only meaningful when it parses
    };
    // The base packet is consistent: payload_len 4 plus a 16-byte tag equals its 20 payload bytes.
    // Each case starts from a new copy of it.
    const HeaderFields data{.stream_id = 1, .payload_len = 4, .event_count = 1};
    // The inner lambda captures by value, since off and v are gone by the time a case runs it.
    auto set16 = [](std::size_t off, std::uint16_t v) {
        return [=](std::vector<std::uint8_t>& d) { put_u16(d.data() + off, v); };
    };
    // The two limits fit together: an event takes at least its 4-byte length prefix, and 8112 / 4
    // = 2028. event_count plays no part in the length rule, so 2028 events in 4 bytes still count
    // as consistent, while a payload_len of 5 does not, as 5 + 16 = 21 and 20 bytes arrived.
    const std::vector<Case> cases = {
        {"valid data packet", [](auto&) {}, true, true},
        {"exactly 64 bytes", [](auto& d) { d.resize(64); }, true, false},
        {"63 bytes", [](auto& d) { d.resize(63); }, false, false},
        {"magic bytes swapped", [](auto& d) { std::swap(d[0], d[1]); }, false, false},
        {"version 0", [](auto& d) { d[2] = 0; }, false, false},
        {"version 2", [](auto& d) { d[2] = 2; }, false, false},
        {"payload_len 8112", set16(hdr::PAYLOAD_LEN, 8112), true, false},
        {"payload_len 8113", set16(hdr::PAYLOAD_LEN, 8113), false, false},
        {"event_count 2028", set16(hdr::EVENT_COUNT, 2028), true, true},
        {"event_count 2029", set16(hdr::EVENT_COUNT, 2029), false, false},
        {"payload_len disagrees", set16(hdr::PAYLOAD_LEN, 5), true, false},
        {"payload shorter than a tag", [](auto& d) { d.resize(70); }, true, false},
        {"heartbeat: payload_len 0, 16-byte tag",
         [](auto& d) {
             // The datagram shrinks to 80 bytes, and 80 - 64 = 16 is payload_len 0 plus the tag.
             d[3] = FLAG_HEARTBEAT;
             put_u16(d.data() + hdr::PAYLOAD_LEN, 0);
             put_u16(d.data() + hdr::EVENT_COUNT, 0);
             d.resize(80);
         },
         true, true},
        {"handshake: the whole payload is the message",
         [](auto& d) {
             // No tag is added to payload_len for a handshake: 112 - 64 = 48 equals it directly.
             d[3] = FLAG_HANDSHAKE;
             put_u16(d.data() + hdr::PAYLOAD_LEN, 48);
             d.resize(112);
         },
         true, true},
    };
    for (const auto& c : cases) {
        auto d = datagram(data, 4 + TAG_SIZE);
        c.mutate(d);
        const std::size_t len = d.size();
        Bytes dg = Bytes::from_vector(std::move(d));
        auto p = ParsedPacket::parse(dg, loopback());
        ASSERT_EQ(p.has_value(), c.parses) << c.name;
        if (!p) continue;
        EXPECT_EQ(p->payload.size(), len - HEADER_SIZE) << c.name;
        if (!p->payload.empty()) {
            EXPECT_EQ(p->payload.data(), dg.data() + HEADER_SIZE) << c.name << ": no copy";
        }
        EXPECT_EQ(p->payload_len_consistent(), c.length_consistent) << c.name;
    }
}

TEST(EventFrame, ReadEvents) {
    // Builds frames of a 4-byte length followed by the event bytes. tail is appended as it is, to
    // make cut-off frames or trailing bytes.
    auto frames = [](std::initializer_list<std::string_view> evs, std::string_view tail = {}) {
        std::string s;
        for (auto e : evs) {
            char len[4];
            put_u32(reinterpret_cast<std::uint8_t*>(len), static_cast<std::uint32_t>(e.size()));
            s.append(len, 4);
            s.append(e);
        }
        s.append(tail);
        return s;
    };
    struct Case {
        const char* name;
        std::string payload;
        std::uint16_t count;
        std::vector<std::string> expect;
    };
    // Reading stops at the first frame that does not fit and keeps the events before it: a length
    // of 5 with 2 bytes left ends the list after abc. Strings holding zero bytes are given an
    // explicit size, or they would end at the first zero.
    const std::vector<Case> cases = {
        {"count 0 ignores frames", frames({"a", "b"}), 0, {}},
        {"more frames than count", frames({"a", "bb", "ccc"}), 2, {"a", "bb"}},
        {"empty event in the middle", frames({"x", "", "y"}), 3, {"x", "", "y"}},
        {"truncated second frame", frames({"abc"}, std::string("\x05\x00\x00\x00xy", 6)), 2, {"abc"}},
        {"length prefix cut short", frames({"abc"}, std::string("\x01\x00", 2)), 2, {"abc"}},
        {"1 byte", "\x01", 1, {}},
        {"3 bytes", std::string("\x00\x00\x00", 3), 1, {}},
        {"empty payload", "", 5, {}},
        {"trailing bytes ignored", frames({"ok"}, "junk"), 1, {"ok"}},
        {"huge length", std::string("\xff\xff\xff\xff", 4) + "abc", 1, {}},
    };
    for (const auto& c : cases) {
        Bytes payload = Bytes::copy_from(std::string_view(c.payload));
        auto evs = EventFrame::read_events(payload, c.count);
        ASSERT_EQ(evs.size(), c.expect.size()) << c.name;
        std::size_t i = 0;
        for (Bytes ev : evs) EXPECT_EQ(ev.view(), c.expect[i++]) << c.name;
        for (i = 0; i < evs.size(); ++i) {
            EXPECT_EQ(evs[i].view(), c.expect[i]) << c.name;
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(evs.view(i).data()), evs.view(i).size()),
                      c.expect[i])
                << c.name;
            // An empty event has no bytes to share, so storage is compared only for the others.
            if (!evs[i].empty()) {
                EXPECT_TRUE(evs[i].same_storage(payload)) << c.name << ": events are slices";
            }
        }
    }
}

TEST(SocketAddr, ParseFormatCompare) {
    struct Case {
        const char* text;
        bool ok;
        const char* shown;
    };
    // IPv6 needs brackets, since ::1:80 reads as an address by itself, and the scope in %2 is
    // kept. Ports end at 65535, and host names are refused rather than looked up.
    const std::vector<Case> cases = {
        {"127.0.0.1:80", true, "127.0.0.1:80"},
        {"[::1]:65535", true, "[::1]:65535"},
        {"[fe80::1%2]:7", true, "[fe80::1%2]:7"},
        {"127.0.0.1", false, nullptr},
        {"127.0.0.1:65536", false, nullptr},
        {"127.0.0.1:-1", false, nullptr},
        {"::1:80", false, nullptr},
        {"[::1]80", false, nullptr},
        {"localhost:80", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!a) continue;
        EXPECT_EQ(a->to_string(), c.shown);
        auto back = SocketAddr::from_sockaddr(a->data(), a->size());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *a);
        // Equal addresses must hash alike, or a hash map keyed by address would miss them.
        EXPECT_EQ(back->hash(), a->hash());
    }
    EXPECT_NE(*SocketAddr::parse("127.0.0.1:1"), *SocketAddr::parse("127.0.0.1:2"));
    // An IPv4 address and its IPv4-mapped IPv6 form count as different peers.
    EXPECT_NE(*SocketAddr::parse("127.0.0.1:1"), *SocketAddr::parse("[::ffff:127.0.0.1]:1"));
    EXPECT_EQ(SocketAddr(), SocketAddr());
    EXPECT_EQ(SocketAddr().to_string(), "unspecified");
    EXPECT_FALSE(SocketAddr::from_sockaddr(nullptr, 0));
}
