#pragma once
// A thread that sleeps 5 ms at a time and keeps the stretches it overslept by more than 20 ms:
// time in which a loaded machine ran none of this process's threads. A test that bounds how long
// its node went without doing something takes such stretches off, as no code of the node can help
// them, but never more than a quarter of the time it judges: under steady load the witness
// oversleeps again and again, and a witness held up itself claims a stall nobody else had, so
// neither may excuse a node held up for most of that time. A bound B so still catches a node held
// up 4B/3, whatever the witness saw. Header-only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::test {

class StallWitness {
public:
    using Clock = std::chrono::steady_clock;

    StallWitness()
        : thread_([this] {
              using namespace std::chrono_literals;
              while (!stop_.load()) {
                  const auto asleep = Clock::now();
                  std::this_thread::sleep_for(5ms);
                  const auto awake = Clock::now();
                  if (awake - asleep <= 25ms) continue;
                  std::lock_guard lock(mu_);
                  stretches_.emplace_back(asleep + 5ms, awake);
              }
          }) {}
    ~StallWitness() { stop(); }
    StallWitness(const StallWitness&) = delete;
    StallWitness& operator=(const StallWitness&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // How much of [from, to] lies in stretches the witness overslept, at most a quarter of it.
    Clock::duration within(Clock::time_point from, Clock::time_point to) const {
        if (to <= from) return {};
        std::lock_guard lock(mu_);
        Clock::duration sum{};
        for (const auto& [begin, end] : stretches_) {
            const auto b = std::max(begin, from), e = std::min(end, to);
            if (e > b) sum += e - b;
        }
        return std::min(sum, (to - from) / 4);
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stretches_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace kiv::test
