// A poll's accounting when memory runs out part way: every event is handed out once, and a packet's
// bytes join its stream's receive total once, when its last event has been handed out.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "mesh/grant_outbox.hpp"
#include "mesh/inbound.hpp"
#include "support/failing_alloc.hpp"
#include "transport/packet.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh {
namespace {

// Sequence numbers long enough that every event id is an allocation of its own.
constexpr std::uint64_t kSeq = 1'000'000'000'000'000ull;

Bytes counted_frames(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t n = 1;
        out.append(reinterpret_cast<const char*>(&n), 4).append("e");
    }
    return Bytes::copy_from(out);
}

std::shared_ptr<transport::KivSession> session() {
    transport::SessionKeys k;
    k.session_id = 7;
    return transport::KivSession::create(std::move(k), *transport::SocketAddr::parse("127.0.0.1:9"), 1, false);
}

struct Queue {
    std::shared_ptr<GrantOutbox> outbox = std::make_shared<GrantOutbox>(GrantRoute{});
    InboundQueue q{nullptr, outbox};
    std::shared_ptr<transport::KivSession> s = session();
    std::shared_ptr<transport::StreamState> stream = std::make_shared<transport::StreamState>(false, 1, 65536, 1);

    // Packets of 3 and 2 events, worth 100 and 50 bytes of credit.
    Queue() {
        push(3, 100, 0);
        push(2, 50, 1);
    }
    void push(int events, std::uint32_t credit, std::uint64_t n) {
        InboundPacket p;
        p.frames = counted_frames(events);
        p.stream = stream;
        p.session = s;
        p.stream_id = 4;
        p.sequence = kSeq + n;
        p.credit = credit;
        q.push(std::move(p), static_cast<std::uint16_t>(events));
    }
};

TEST(InboundQueue, AllocationFailuresPartWayHandOutEveryEventOnceAndCountEveryPacketOnce) {
    struct Case {
        const char* name;
        long fail_at;                  // the allocation of the first poll that fails
        std::size_t first_poll;        // events it hands out
        std::uint64_t consumed_after;  // the stream's receive total after it
    };
    // A poll allocates room for what waits, then an id per event.
    const Case cases[] = {
        {"room for the events", 1, 0, 0},
        {"the first event's id", 2, 0, 0},
        {"the last event of the first packet", 4, 2, 0},
        {"the first event of the second packet", 5, 3, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue t;
        std::vector<StoredEvent> got;
        kiv::test::fail_allocations_from(c.fail_at);
        bool threw = false;
        try {
            (void)t.q.take(10, got);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        kiv::test::fail_allocations_from(0);
        EXPECT_EQ(threw, c.first_poll == 0);
        EXPECT_EQ(got.size(), c.first_poll);
        EXPECT_EQ(t.stream->rx_consumed.load(), c.consumed_after);
        EXPECT_EQ(t.stream->inbound_pending(), 5 - c.first_poll);

        (void)t.q.take(10, got);
        std::vector<std::string> ids;
        for (const auto& e : got) ids.push_back(e.id);
        const auto id = [](std::uint64_t n, int i) { return std::to_string(kSeq + n) + ":" + std::to_string(i); };
        EXPECT_EQ(ids, (std::vector{id(0, 0), id(0, 1), id(0, 2), id(1, 0), id(1, 1)}));
        EXPECT_EQ(t.stream->rx_consumed.load(), 150u);
        EXPECT_EQ(t.stream->inbound_pending(), 0u);
        EXPECT_EQ(t.q.size_approx(), 0u);
        EXPECT_TRUE(t.stream->grant_due.load()) << "handed to the outbox";
    }
}

}  // namespace
}  // namespace kiv::mesh
