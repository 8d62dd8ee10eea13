#pragma once
// Rounds run within a time budget: a test whose rounds a busy machine slows many times over stops
// starting new ones past its budget, once a least number has run, and says so where the run's
// report shows it (run_report.hpp): a "[ CUT ]" line, and the test's "cut" property. Every check of
// such a test holds however many rounds ran. Header-only.
#include <chrono>
#include <string>

#include "support/run_report.hpp"

namespace kiv::test {

class TimeBudget {
public:
    using Clock = std::chrono::steady_clock;

    TimeBudget(Clock::duration budget, long least, long planned)
        : end_(Clock::now() + budget), least_(least), planned_(planned), budget_(budget) {}

    // Whether to stop before round `done` (counted from 0): only once `least` have run. Any thread.
    bool spent(long done) const { return done >= least_ && Clock::now() > end_; }

    // From the test's own thread, once the rounds are over: reports a cut when fewer than planned ran.
    void report(long ran, const char* rounds = "rounds") const {
        if (ran >= planned_) return;
        report_in_run("CUT", "cut",
                      std::to_string(ran) + " of " + std::to_string(planned_) + " " + rounds + " in its " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget_).count()) +
                          " s budget");
    }

private:
    Clock::time_point end_;
    long least_, planned_;
    Clock::duration budget_;
};

}  // namespace kiv::test
