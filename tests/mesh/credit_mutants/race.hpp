#pragma once
// A race run against the credit code as it is, where no trial may break the rule it checks, and
// against the fault it is written for (faults.hpp), which it must catch: a race test that can no
// longer fail on its fault fails itself. KIV_CREDIT_FAULT=<fault> switches the fault on for the
// first run too, which then fails as a test does on broken code:
//   KIV_CREDIT_FAULT=two_sections build/tests/test_credit_mutants --gtest_filter='CreditRaces.*'
#include <cstdlib>
#include <functional>
#include <string>

namespace kiv::test {

struct RaceCount {
    int as_is = 0;   // trials that broke the rule on the code as it is
    int faulty = 0;  // ... with the fault switched on
};

// Runs `trial` (true: the rule broke) `trials` times each way; the fault's flag is off after.
inline RaceCount race(const char* fault, bool& flag, int trials, const std::function<bool()>& trial) {
    const char* forced = std::getenv("KIV_CREDIT_FAULT");
    RaceCount c;
    flag = forced != nullptr && std::string(forced) == fault;
    for (int i = 0; i < trials; ++i) c.as_is += trial();
    flag = true;
    for (int i = 0; i < trials; ++i) c.faulty += trial();
    flag = false;
    return c;
}

}  // namespace kiv::test
