#pragma once
// How long the kernel kept this process's threads waiting for a processor: runnable, not
// running (the second field of /proc/self/task/<tid>/schedstat). A test that must tell a
// time-out that did not fire from a machine too busy to run it takes this as its allowance: no
// code under test can lengthen it (a time-out that does not fire leaves threads asleep, not waiting).
// Added up over the threads, as work handed from thread to thread waits for each in turn; zero
// where the kernel keeps no such count (no allowance then). Header-only.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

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

}  // namespace kiv::test
