#pragma once
// What a test tells the run's report besides passing or failing: a line "[ TAG ] Suite.Name: what"
// on standard output, which scripts/test.sh and scripts/stress_tests.sh list at the end of a run,
// and the same text as a property of the test in GoogleTest's XML report. Two tags are listed:
// CUT (fewer rounds ran than planned, see time_budget.hpp) and UNJUDGED (a busy machine left the
// test nothing it could judge, see run_queue.hpp). Header-only.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kiv::test {

// From the test's own thread.
inline void report_in_run(const char* tag, const char* property, const std::string& what) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("[ %s ] %s.%s: %s\n", tag, info->test_suite_name(), info->name(), what.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty(property, what);
}

}  // namespace kiv::test
