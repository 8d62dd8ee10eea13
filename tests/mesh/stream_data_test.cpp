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
        auto session = test::lone_session(3);
        (void)session->open_stream_full(4, false, 1, c.receiver_window);
        auto sink = std::make_shared<test::RecordedGrants>();
        auto outbox = std::make_shared<GrantOutbox>(GrantRoute{}, sink);
        InboundQueue queue(nullptr, outbox);
        const std::string frame("\x06\0\0\0sixsix", 10);
        const auto place = [&](std::uint64_t to) {
            return c.placed ? transport::CreditPlace{to, kSenderWindow} : transport::CreditPlace{};
        };
        accept_stream_data(header(0, place(1090), 1, 10), Bytes::copy_from(frame), &queue, session, 0);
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

}  // namespace
}  // namespace kiv::mesh
