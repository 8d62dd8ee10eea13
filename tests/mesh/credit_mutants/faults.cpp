/*
 * Defines the fault flags, all off at start, and the one process-wide hook that install() replaces
 * and reached() calls.
 */
#include "mesh/credit_mutants/faults.hpp"

#include <utility>

namespace kiv::transport::mutant {
bool unclamped = false;
bool mark_back = false;
bool probe_timer_lost = false;
bool two_sections = false;
bool take_back_unlocked = false;
bool in_flight_torn = false;
}  // namespace kiv::transport::mutant

namespace kiv::mesh::mutant {
bool total_first = false;
bool report_first = false;
}  // namespace kiv::mesh::mutant

namespace kiv::seam {
namespace {
// No lock guards the hook, so replacing it during a reached() call would be a data race.
std::function<void(Point)>& hook() {
    static std::function<void(Point)> h;
    return h;
}
}  // namespace

// An exception that escapes the hook ends the program through noexcept.
void reached(Point p) noexcept {
    if (hook()) hook()(p);
}

void install(std::function<void(Point)> h) { hook() = std::move(h); }

}  // namespace kiv::seam
