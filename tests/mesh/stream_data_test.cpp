// Stream data entered on its stream and queued for the host: what the host takes returns to the
// sender. A packet that names its place in its sender's window is granted by that place, whatever
// window the receiver's own end of the stream has; one that names none (an older sender's) is
// granted by a running total, and only on a stream with a window of its own.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "mesh/grant_outbox.hpp"
#include "mesh/inbound.hpp"
#include "mesh/stream.hpp"
#include "mesh/stream_data.hpp"
#include "transport/packet.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"
#include "support.hpp"

namespace kiv::mesh {
namespace {

transport::PacketHeader header(std::uint64_t sequence, transport::CreditPlace place, std::uint16_t events,
                               std::uint16_t payload) {
    transport::HeaderFields f;
    f.stream_id = 4;
    f.sequence = sequence;
    f.place = place;
    f.event_count = events;
    f.payload_len = payload;
    std::array<std::uint8_t, transport::HEADER_SIZE> raw{};
    transport::write_header(raw.data(), f);
    return transport::PacketHeader(raw);
}

// Stream 4 of a lone session whose own end has `receiver_window`, its queue, and the grants sent.
struct Receiver {
    explicit Receiver(std::uint32_t receiver_window) {
        (void)session->open_stream_full(4, false, 1, receiver_window);
    }
    std::shared_ptr<transport::KivSession> session = test::lone_session(3);
    std::shared_ptr<test::RecordedGrants> sink = std::make_shared<test::RecordedGrants>();
    std::shared_ptr<GrantOutbox> outbox = std::make_shared<GrantOutbox>(GrantRoute{}, sink);
    InboundQueue queue{nullptr, outbox};
};

// One 6-byte event, framed.
const std::string kFrame("\x06\0\0\0sixsix", 10);

TEST(StreamData, WhatTheHostTakesIsGrantedByPlaceWhateverTheReceiversWindow) {
    constexpr std::uint32_t kSenderWindow = 0x5eed;
    struct Case {
        const char* name;
        std::uint32_t receiver_window;  // of the receiver's own end of the stream
        bool placed;                    // the packets name their place
        std::vector<WindowGrant> grants;
    };
    // A packet of one 6-byte event (10 bytes framed, 90 as grants count it), then a probe.
    const Case cases[] = {
        {"placed, receiver with a window", 65536, true, {{4, 1090, kSenderWindow}, {4, 1170, kSenderWindow}}},
        {"placed, receiver without a window", 0, true, {{4, 1090, kSenderWindow}, {4, 1170, kSenderWindow}}},
        {"unplaced, receiver with a window", 65536, false, {{4, 90, 0}, {4, 170, 0}}},
        {"unplaced, receiver without a window", 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r(c.receiver_window);
        auto& [session, sink, outbox, queue] = r;
        const auto place = [&](std::uint64_t to) {
            return c.placed ? transport::CreditPlace{to, kSenderWindow} : transport::CreditPlace{};
        };
        accept_stream_data(header(0, place(1090), 1, 10), Bytes::copy_from(kFrame), &queue, session, 0);
        std::vector<StoredEvent> got;
        (void)queue.take(10, got);
        (void)outbox->flush();
        // A probe: no events, queued in its place, granted once taken.
        accept_stream_data(header(1, place(1170), 0, 0), Bytes{}, &queue, session, 0);
        (void)queue.take(10, got);
        (void)outbox->flush();
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(sink->grants, c.grants);
    }
}

// How soon a poll's grant leaves. The poll sends it itself when its sender may be waiting: a
// sixteenth of this end's window taken and not granted. It hurries the outbox's flusher (which then
// sends at once) when the packet ran at least half as far ahead of the grants as any packet of its
// window did, since the sender's window may be smaller than this end's sixteenth. Else the grant
// waits for the flusher's period. Each packet is one 6-byte event, 90 bytes as grants count it;
// `places` are where its sender charged the packets.
TEST(StreamData, AGrantLeavesAsSoonAsItsSenderMayBeWaiting) {
    constexpr std::uint32_t kSenderWindow = 0x5eed;
    enum Soon { Poll, Hurried, Period };
    struct Case {
        const char* name;
        std::uint32_t receiver_window;
        std::vector<std::uint64_t> places;
        std::vector<Soon> soon;  // for each packet
    };
    const Case cases[] = {
        // A sender with a 1 KiB window: every packet it can send at once is taken before its grant.
        {"a window of one packet, receiver without a window", 0, {700, 1400, 2100, 2800},
         {Hurried, Hurried, Hurried, Hurried}},
        {"a window of one packet, receiver with the default", 65536, {700, 1400, 2100}, {Hurried, Hurried, Hurried}},
        // A sender that once ran 40,000 bytes ahead has a window at least that large: a packet that
        // runs 700 ahead leaves it most of its window.
        {"a sender seen far ahead", 0, {40000, 40700, 41400}, {Hurried, Period, Period}},
        // A sixteenth of this end's own window (here 64 bytes) taken.
        {"a small window of this end's own", 1024, {40000, 40700}, {Poll, Poll}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r(c.receiver_window);
        auto& [session, sink, outbox, queue] = r;
        std::vector<StoredEvent> got;
        for (std::size_t i = 0; i < c.places.size(); ++i) {
            accept_stream_data(header(i, {c.places[i], kSenderWindow}, 1, 10), Bytes::copy_from(kFrame), &queue,
                               session, 0);
            const std::size_t before = sink->grants.size();
            (void)queue.take(10, got);
            const Soon soon = sink->grants.size() > before ? Poll : outbox->hurried() ? Hurried : Period;
            EXPECT_EQ(soon, c.soon[i]) << "packet " << i;
            (void)outbox->flush();  // the flusher's
            EXPECT_FALSE(outbox->hurried());
            ASSERT_EQ(sink->grants.size(), before + 1) << "packet " << i;
            EXPECT_EQ(sink->grants.back(), (WindowGrant{4, c.places[i], kSenderWindow}));
        }
    }
}

}  // namespace
}  // namespace kiv::mesh
