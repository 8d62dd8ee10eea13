#pragma once
// How long the kernel kept this process's threads waiting for a processor: runnable, not
// running (the second field of /proc/self/task/<tid>/schedstat). A test that must tell a
// time-out that did not fire from a machine too busy to run it takes this as its allowance: no
// code under test can lengthen it (a time-out that does not fire leaves threads asleep, not waiting).
// Added up over the threads, as work handed from thread to thread waits for each in turn; zero
// where the kernel keeps no such count (no allowance then, and the failure message says so).
// A test that retries a round which earned the allowance and runs out of rounds reports that it
// judged nothing (report_unjudged). Header-only.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "support/run_report.hpp"

namespace kiv::test {

class RunQueueWait {
public:
    RunQueueWait() : start_(read()) {}

    // Added up over the threads since construction (a thread started since counts from zero).
    std::chrono::nanoseconds since() const {
        std::uint64_t sum = 0;
        for (const auto& [tid, ns] : read()) {
            const auto it = start_.find(tid);
            const std::uint64_t from = it == start_.end() ? 0 : it->second;
            if (ns > from) sum += ns - from;
        }
        return std::chrono::nanoseconds(sum);
    }

    // Whether the kernel keeps the count here: when it does not, since() is always zero.
    bool counted() const { return !start_.empty(); }

    // For a failure message: how long this process waited (`waited`, from since()), or that it could
    // not be read.
    std::string describe(std::chrono::nanoseconds waited) const {
        if (!counted())
            return "how long this process waited for a processor could not be read (no "
                   "/proc/self/task/*/schedstat), so nothing was excused";
        return "this process waited for a processor only " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()) + " us";
    }

private:
    static std::map<std::string, std::uint64_t> read() {
        std::map<std::string, std::uint64_t> out;
        DIR* d = ::opendir("/proc/self/task");
        if (d == nullptr) return out;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/schedstat");
            std::uint64_t on_cpu = 0, waiting = 0;
            if (f >> on_cpu >> waiting) out[e->d_name] = waiting;  // gone meanwhile: not counted
        }
        ::closedir(d);
        return out;
    }

    std::map<std::string, std::uint64_t> start_;
};

// For a test each of whose `rounds` rounds earned the allowance: it passed having judged nothing,
// and the run's report says so ("[ UNJUDGED ]").
inline void report_unjudged(int rounds, std::chrono::nanoseconds allowance) {
    report_in_run("UNJUDGED", "unjudged",
                  "judged nothing: in each of its " + std::to_string(rounds) +
                      " rounds this process waited for a processor " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(allowance).count()) +
                      " ms or more, which excuses the time-out it checks");
}

}  // namespace kiv::test
