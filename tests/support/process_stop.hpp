#pragma once
// Stopping a child process by its pid and knowing it has stopped: SIGSTOP reaches each of its
// threads on its own, and a busy process may run on for milliseconds after kill() returns.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kiv::test {

// True once every thread of the process is stopped (or gone), false when `limit` passed first.
inline bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool all = true;
        if (DIR* d = ::opendir(tasks.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream stat(tasks + "/" + e->d_name + "/stat");
                std::string line;
                std::getline(stat, line);
                // "pid (comm) S ...": the state follows the last ')'.
                const auto close = line.rfind(')');
                const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'T';
                if (state != 'T' && state != 't' && state != 'Z' && state != 'X') all = false;
            }
            ::closedir(d);
        }
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// SIGSTOP by pid, then the wait above.
inline bool stop_process(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    ::kill(pid, SIGSTOP);
    return wait_until_stopped(pid, limit);
}

}  // namespace kiv::test
