// Races of a send window's books, placed by construction: the other thread's step comes at the seam
// between the two halves of the code that must be one step, on any number of cores. Each race runs
// against the books as they are, where it never breaks its rule, and against the fault it is written
// for, which it catches.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "mesh/credit_mutants/faults.hpp"
#include "mesh/credit_mutants/placed_step.hpp"
#include "mesh/credit_mutants/race.hpp"
#include "transport/send_loss.hpp"

namespace kiv::transport {
namespace {

constexpr int kTrials = 50;

// Runs `body` with a hook that places `step` (once) where `at` is first reached; whether it was.
template <class Body>
bool with_step_at(seam::Point at, test::PlacedStep& step, bool asleep_is_enough, Body&& body) {
    bool placed = false;
    seam::install([&](seam::Point p) {
        if (p != at || placed) return;  // the step's own thread may pass other seams meanwhile
        placed = true;
        const bool ran = asleep_is_enough ? step.run() : step.run_to_end();
        EXPECT_TRUE(ran) << "the placed step's thread did not run within 10 s";
    });
    body();
    step.join();  // before the hook goes: the step's thread may still pass a seam
    seam::install({});
    return placed;
}

// An older receiver's running total races a grant that names a place: once the named grant is in, no
// total moves the mark. The named grant comes after the total found no named grant and before it
// moved the mark; the totals stay well below the charge, so each would move it.
TEST(CreditRaces, NoTotalMovesTheMarkOnceAGrantNamedAPlace) {
    const auto trial = [] {
        CreditBooks b;
        for (int i = 0; i < 16; ++i) EXPECT_TRUE(b.try_charge(1000, UINT64_MAX));
        std::uint64_t after_named = 0;
        test::PlacedStep named([&] {
            (void)b.on_grant(1000, b.window_id());
            after_named = b.mark();
        });
        EXPECT_TRUE(with_step_at(seam::Point::TotalTested, named, true, [&] { (void)b.on_grant(5000, 0); }));
        return b.mark() != after_named;
    };
    const auto c = test::race("two_sections", mutant::two_sections, kTrials, trial);
    EXPECT_EQ(c.as_is, 0) << "of " << kTrials << " races, a total moved the mark after a named grant";
    EXPECT_GT(c.faulty, kTrials / 2) << "with the test and the raise in two lock sections";
}

// A failed send of the latest charge races a grant that names more than was sent (a broken or
// hostile receiver): the mark never passes the charge. The charge is taken back after the grant
// held its place to the charge and before it stored the mark.
TEST(CreditRaces, AChargeTakenBackNeverLeavesTheMarkPastIt) {
    const auto trial = [] {
        CreditBooks b;
        const auto first = b.try_charge(1000, UINT64_MAX);
        const auto latest = b.try_charge(1000, UINT64_MAX);
        EXPECT_TRUE(first && latest);
        test::PlacedStep fails([&] { (void)b.refund(*latest, 1000); });
        EXPECT_TRUE(with_step_at(seam::Point::MarkClamped, fails, true,
                                 [&] { (void)b.on_grant(UINT64_MAX, b.window_id()); }));
        return b.mark() > b.charged();
    };
    const auto c = test::race("take_back_unlocked", mutant::take_back_unlocked, kTrials, trial);
    EXPECT_EQ(c.as_is, 0) << "of " << kTrials << " races, the mark was left past the charge";
    EXPECT_GT(c.faulty, kTrials / 2) << "with the latest charge taken back outside the lock";
}

// A reader of what is in flight (stream statistics, the probe timer, a migration link's window)
// races a failed send of the latest charge, which takes back the run of holes right below it too:
// the reader never sees less than is out. The take-back comes between the reader's read of what is
// accounted for and its read of the charge.
TEST(CreditRaces, InFlightNeverReadsLessThanIsOut) {
    const auto trial = [] {
        CreditBooks b;
        const auto out = b.try_charge(1000, UINT64_MAX);  // sent: out the whole time
        const auto failed = b.try_charge(1000, UINT64_MAX);
        const auto latest = b.try_charge(1000, UINT64_MAX);
        EXPECT_TRUE(out && failed && latest);
        EXPECT_TRUE(b.refund(*failed, 1000)) << "a hole: a later charge was taken";
        test::PlacedStep fails([&] { (void)b.refund(*latest, 1000); });
        std::uint64_t read = 0;
        EXPECT_TRUE(with_step_at(seam::Point::InFlightHalfRead, fails, true, [&] { read = b.in_flight(); }));
        EXPECT_EQ(b.in_flight(), 1000u);
        return read < 1000;
    };
    const auto c = test::race("in_flight_torn", mutant::in_flight_torn, kTrials, trial);
    EXPECT_EQ(c.as_is, 0) << "of " << kTrials << " races, a reader saw less in flight than was out";
    EXPECT_GT(c.faulty, kTrials / 2) << "with the reads taken as they come across a take-back";
}

}  // namespace
}  // namespace kiv::transport
