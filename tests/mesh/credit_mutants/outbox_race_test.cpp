// A poll that takes a packet races the grant outbox flushing on another thread: a packet that names
// its place never joins a running total on its way out, which its sender would read in another count
// than its own. Each side's two steps must come in their order: the poll notes the packet's place
// before it adds its bytes to the total, and the outbox reads the total before the report of places.
// Each race places the other side between one side's two steps, on any number of cores, and runs
// against the code as it is and against that side with its steps swapped, which it catches.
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

// A stream that took a packet of an older sender (no place: granted by total), and has one that
// names its place (a sender that reopened the stream with a window) queued; the first waits in the
// outbox for its grant.
struct PlacedBehindUnplaced {
    std::shared_ptr<test::RecordedGrants> sink = std::make_shared<test::RecordedGrants>();
    std::shared_ptr<GrantOutbox> outbox = std::make_shared<GrantOutbox>(GrantRoute{}, sink);
    InboundQueue queue{nullptr, outbox};
    std::vector<StoredEvent> got;

    PlacedBehindUnplaced() {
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
        (void)queue.take(1, got);
    }
    void take_placed() { (void)queue.take(1, got); }

    // Runs `first` with `step` placed at `at`, then flushes what is left; whether a total held the
    // placed packet's bytes.
    template <class First>
    bool race(seam::Point at, kiv::test::PlacedStep& step, First&& first) {
        bool placed = false;
        seam::install([&](seam::Point p) {
            if (p != at || placed) return;
            placed = true;
            EXPECT_TRUE(step.run_to_end()) << "the placed step's thread did not run within 10 s";
        });
        first();
        step.join();
        seam::install({});
        EXPECT_TRUE(placed);
        EXPECT_EQ(got.size(), 2u);
        (void)outbox->flush();
        for (const WindowGrant& g : sink->grants) {
            if (g.window_id == 0 && g.taken_to != kUnplaced) return true;
        }
        return false;
    }
};

// The flush comes between the poll's two steps.
TEST(CreditRaces, APacketThatNamesItsPlaceNeverJoinsARunningTotalOnItsWay) {
    const auto trial = [] {
        PlacedBehindUnplaced s;
        kiv::test::PlacedStep flush([&] { (void)s.outbox->flush(); });
        return s.race(seam::Point::PlaceOrTotalTaken, flush, [&] { s.take_placed(); });
    };
    const auto c = kiv::test::race("total_first", mutant::total_first, kTrials, trial);
    EXPECT_EQ(c.as_is, 0) << "of " << kTrials << " races, a total held a placed packet's bytes";
    EXPECT_GT(c.faulty, kTrials / 2) << "with the total raised before the place is noted";
}

// The poll that takes the placed packet comes between the outbox's two reads of the stream.
TEST(CreditRaces, TheOutboxNeverPutsAPlacedPacketInARunningTotal) {
    const auto trial = [] {
        PlacedBehindUnplaced s;
        kiv::test::PlacedStep poll([&] { s.take_placed(); });
        return s.race(seam::Point::OutboxReadOne, poll, [&] { (void)s.outbox->flush(); });
    };
    const auto c = kiv::test::race("report_first", mutant::report_first, kTrials, trial);
    EXPECT_EQ(c.as_is, 0) << "of " << kTrials << " races, a total held a placed packet's bytes";
    EXPECT_GT(c.faulty, kTrials / 2) << "with the report read before the total";
}

}  // namespace
}  // namespace kiv::mesh
