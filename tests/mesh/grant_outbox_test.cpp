// The grant outbox flushing on its own thread while a host's polls take packets: a packet that
// names its place is never reported in a running total, which its sender would read in another
// count than its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mesh/grant_outbox.hpp"
#include "mesh/inbound.hpp"
#include "support/sanitized.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"
#include "support.hpp"

namespace kiv::mesh {
namespace {

// Each stream first takes a packet of an older sender (no place: it is granted by total), then one
// that names its place (a sender that reopened the stream with a window): the total the outbox
// sends, whenever it flushes, never holds the second packet's bytes.
TEST(GrantOutbox, APacketThatNamesItsPlaceNeverJoinsARunningTotalOnItsWay) {
    constexpr int kStreams = kiv::test::kSanitized ? 20'000 : 200'000;
    constexpr std::uint32_t kUnplaced = 100, kPlaced = 1080;
    auto sink = std::make_shared<test::RecordedGrants>();
    auto outbox = std::make_shared<GrantOutbox>(GrantRoute{}, sink);
    InboundQueue queue(nullptr, outbox);
    auto session = test::lone_session(5);
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load(std::memory_order_acquire)) (void)outbox->flush();
    });
    const Bytes frame = Bytes::copy_from(std::string("\x01\0\0\0e", 5));
    std::vector<StoredEvent> got;
    for (int i = 0; i < kStreams; ++i) {
        auto stream = std::make_shared<transport::StreamState>(false, 1, 65536, 0);
        for (const bool placed : {false, true}) {
            InboundPacket p;
            p.frames = frame;
            p.stream = stream;
            p.session = session;
            p.stream_id = 4;
            p.credit = placed ? kPlaced : kUnplaced;
            if (placed) p.place = {kPlaced, 77};
            queue.push(std::move(p), 1);
        }
        (void)queue.take(1, got);
        (void)queue.take(1, got);
        got.clear();
    }
    done.store(true, std::memory_order_release);
    flusher.join();
    (void)outbox->flush();
    int totals = 0, wrong = 0;
    for (const WindowGrant& g : sink->grants) {
        if (g.window_id != 0) continue;
        ++totals;
        wrong += g.taken_to != kUnplaced;
    }
    EXPECT_EQ(wrong, 0) << "totals holding a placed packet's bytes, of " << totals;
}

}  // namespace
}  // namespace kiv::mesh
