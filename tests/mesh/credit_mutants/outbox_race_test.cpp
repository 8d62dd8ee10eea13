// A poll that takes a packet races the grant outbox flushing on another thread: a packet that names
// its place never joins a running total on its way out, which its sender would read in another count
// than its own. The flush comes between the two steps of taking the packet (noting its place, adding
// its bytes to the total), on any number of cores; the race runs against the poll as it is, and
// against the poll that adds the bytes first, which it catches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh/credit_mutants/faults.hpp"
#include "mesh/credit_mutants/placed_step.hpp"
#include "mesh/credit_mutants/race.hpp"
#include "mesh/grant_outbox.hpp"
#include "mesh/inbound.hpp"
#include "mesh/support.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh {
namespace {

constexpr int kTrials = 50;
constexpr std::uint32_t kUnplaced = 100, kPlaced = 1080;

// A stream takes a packet of an older sender (no place: granted by total), then one that names its
// place (a sender that reopened the stream with a window); the outbox flushes on its own thread as
// the second is taken. Whether a total held the second packet's bytes.
bool total_holds_a_placed_packet() {
    auto sink = std::make_shared<test::RecordedGrants>();
    auto outbox = std::make_shared<GrantOutbox>(GrantRoute{}, sink);
    InboundQueue queue(nullptr, outbox);
    auto stream = std::make_shared<transport::StreamState>(false, 1, 65536, 0);
    const Bytes frame = Bytes::copy_from(std::string("\x01\0\0\0e", 5));
    for (const bool placed : {false, true}) {
        InboundPacket p;
        p.frames = frame;
        p.stream = stream;
        p.session = test::lone_session(5);
        p.stream_id = 4;
        p.credit = placed ? kPlaced : kUnplaced;
        if (placed) p.place = {kPlaced, 77};
        queue.push(std::move(p), 1);
    }
    std::vector<StoredEvent> got;
    (void)queue.take(1, got);  // the unplaced packet: its stream waits in the outbox
    kiv::test::PlacedStep flush([&] { (void)outbox->flush(); });
    bool placed = false;
    seam::install([&](seam::Point p) {
        if (p != seam::Point::PlaceOrTotalTaken || placed) return;
        placed = true;
        EXPECT_TRUE(flush.run_to_end()) << "the flusher's thread did not run within 10 s";
    });
    (void)queue.take(1, got);
    flush.join();
    seam::install({});
    EXPECT_TRUE(placed);
    (void)outbox->flush();
    for (const WindowGrant& g : sink->grants) {
        if (g.window_id == 0 && g.taken_to != kUnplaced) return true;
    }
    return false;
}

TEST(CreditRaces, APacketThatNamesItsPlaceNeverJoinsARunningTotalOnItsWay) {
    const auto c = kiv::test::race("total_first", mutant::total_first, kTrials, total_holds_a_placed_packet);
    EXPECT_EQ(c.as_is, 0) << "of " << kTrials << " races, a total held a placed packet's bytes";
    EXPECT_GT(c.faulty, kTrials / 2) << "with the total raised before the place is noted";
}

}  // namespace
}  // namespace kiv::mesh
