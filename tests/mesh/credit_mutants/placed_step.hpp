#pragma once
// Another thread's step, placed at a seam. The thread is started ahead and spins until the seam's
// thread lets it go; run() then waits, at the seam, until the step has finished or sleeps in the
// kernel (it waits for a lock the seam's thread holds). Either way the step has had its chance to
// come between the two halves of the seam's code, however few cores there are and however loaded
// they are: a race by construction, not by luck.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace kiv::test {

// Whether thread `tid` of this process sleeps in the kernel (state S).
inline bool sleeping(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    const auto name_end = stat.rfind(')');  // the name may hold spaces and parentheses
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

class PlacedStep {
public:
    // The step does nothing between being let go and `step` that could sleep.
    explicit PlacedStep(std::function<void()> step) : step_(std::move(step)) {
        thread_ = std::thread([this] {
            tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
            while (!go_.load(std::memory_order_acquire)) std::this_thread::yield();  // spins: never asleep
            stepping_.store(true, std::memory_order_release);
            step_();
            done_.store(true, std::memory_order_release);
        });
    }
    PlacedStep(const PlacedStep&) = delete;
    PlacedStep& operator=(const PlacedStep&) = delete;
    ~PlacedStep() { join(); }

    // From the seam: lets the step go and waits until it finished or sleeps. False when neither
    // came within 10 s (the machine stalled the step's thread that long).
    bool run() { return run(true); }
    // The same for a step that waits for nothing the seam's thread holds: until it finished.
    bool run_to_end() { return run(false); }
    // The step finished (after run(): before the seam's code went on, unless it slept).
    bool done() const { return done_.load(std::memory_order_acquire); }
    void join() {
        go_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }

private:
    bool run(bool or_asleep) {
        go_.store(true, std::memory_order_release);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stepping_.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::yield();
        }
        const pid_t tid = tid_.load(std::memory_order_acquire);
        while (!done_.load(std::memory_order_acquire) && !(or_asleep && sleeping(tid))) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::function<void()> step_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> go_{false}, stepping_{false}, done_{false};
    std::thread thread_;
};

}  // namespace kiv::test
