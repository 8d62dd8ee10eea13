#pragma once
// The faults and seams of the credit code's copies that mutate.cmake writes. A fault is a flag the
// copy tests where it breaks the code; a seam is a call the copy makes at a point where a test places
// another thread's step, so that a race happens whenever the test runs, on any number of cores.
#include <functional>

namespace kiv::transport::mutant {
// The simulation's: a grant's place is not held to the charge; an older grant moves the mark back;
// no probe is due once one went unanswered.
extern bool unclamped, mark_back, probe_timer_lost;
// The races of the books: a running total is tested against a named grant and moves the mark in two
// lock sections; the latest charge is taken back outside the lock the mark moves under; a reader of
// what is in flight takes its two reads as they come, across a take-back of holes.
extern bool two_sections, take_back_unlocked, in_flight_torn;
}  // namespace kiv::transport::mutant

namespace kiv::mesh::mutant {
// A poll raises the running total before it notes the packet's place in the report; the grant outbox
// reads the report before the running total.
extern bool total_first, report_first;
}  // namespace kiv::mesh::mutant

namespace kiv::seam {

enum class Point {
    TotalTested,        // a running total found no named grant, and has not moved the mark yet
    MarkClamped,        // a grant's place is held to the charge read, not yet stored as the mark
    PlaceOrTotalTaken,  // a poll took a packet: the first of its place and its bytes is noted
    InFlightHalfRead,   // a reader of what is in flight read A + H, not yet C
    OutboxReadOne,      // the grant outbox read the first of a stream's running total and its report
};

// Called by the copies at each point: runs the hook, if one is installed.
void reached(Point p) noexcept;
// Installs the hook (an empty one removes it). Only while no thread runs the copies.
void install(std::function<void(Point)> hook);

}  // namespace kiv::seam
