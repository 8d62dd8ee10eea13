#pragma once
// Simulated time: actions run in the order of their times, and those of one time in the order they
// were scheduled. Nothing sleeps; the clock jumps to the next action.
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace kiv::mesh::sim {

inline constexpr std::uint64_t kMs = 1'000'000;
inline constexpr std::uint64_t kUs = 1'000;
inline constexpr std::uint64_t kSec = 1'000'000'000;

class Scheduler {
public:
    using Action = std::function<void()>;

    std::uint64_t now() const noexcept { return now_; }
    // Runs `a` at `t` (at once, after what is already due now, when `t` is past).
    void at(std::uint64_t t, Action a) { queue_.push(Item{t < now_ ? now_ : t, order_++, std::move(a)}); }
    void after(std::uint64_t d, Action a) { at(now_ + d, std::move(a)); }
    // Runs the next action if it is due by `until`; false when none is.
    bool step(std::uint64_t until) {
        if (queue_.empty() || queue_.top().t > until) return false;
        Item item = queue_.top();
        queue_.pop();
        now_ = item.t;
        item.action();
        return true;
    }

private:
    struct Item {
        std::uint64_t t;
        std::uint64_t order;
        Action action;
        bool operator>(const Item& o) const noexcept { return t != o.t ? t > o.t : order > o.order; }
    };
    std::uint64_t now_ = 1 * kSec;  // clocks that never read 0, as a machine's do not
    std::uint64_t order_ = 0;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
};

}  // namespace kiv::mesh::sim
