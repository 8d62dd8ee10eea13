#include "bus/in_flight.hpp"

#include <algorithm>

#include "runtime/time.hpp"
#include "util/asymmetric_fence.hpp"

namespace kiv {

namespace {

std::atomic<std::uint64_t> g_next_id{1};

// The calling thread's slots of the last few guards it used: a thread that feeds one bus (through
// a front end, whose handle has a guard of its own) finds its slots without a lookup. Guard ids are
// never reused, so a stale entry cannot match.
struct RecentSlots {
    static constexpr std::size_t kEntries = 4;
    std::uint64_t guard[kEntries] = {};
    InFlightGuard::Slot* slot[kEntries] = {};
    std::size_t next = 0;

    InFlightGuard::Slot* find(std::uint64_t id) const noexcept {
        for (std::size_t i = 0; i < kEntries; ++i)
            if (guard[i] == id) return slot[i];
        return nullptr;
    }
    void remember(std::uint64_t id, InFlightGuard::Slot* s) noexcept {
        guard[next] = id;
        slot[next] = s;
        next = (next + 1) % kEntries;
    }
};
thread_local RecentSlots t_recent;

}  // namespace

InFlightGuard::InFlightGuard(std::size_t max_slots)
    : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)), max_slots_(max_slots) {}

InFlightGuard::Slot* InFlightGuard::slot_for_this_thread() noexcept {
    Slot* s = &shared_;
    try {
        std::lock_guard lk(mu_);
        const auto me = std::this_thread::get_id();
        if (auto it = by_thread_.find(me); it != by_thread_.end()) {
            s = it->second;
        } else if (slots_.size() < max_slots_) {
            s = &slots_.emplace_back();
            by_thread_.emplace(me, s);
        }
    } catch (...) {
        // Out of memory: the shared slot serves.
    }
    t_recent.remember(id_, s);
    return s;
}

InFlightGuard::Slot* InFlightGuard::enter() noexcept {
    Slot* s = t_recent.find(id_);
    if (s == nullptr) s = slot_for_this_thread();
    if (s == &shared_) {
        s->depth.fetch_add(1, std::memory_order_seq_cst);
    } else {
        // This thread is the slot's only writer: no locked instruction needed.
        s->depth.store(s->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    fence::light();
    return s;
}

void InFlightGuard::leave(Slot* s) noexcept {
    if (s == &shared_)
        s->depth.fetch_sub(1, std::memory_order_release);
    else
        s->depth.store(s->depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    // The mark's store and the stop flag's load are the same store-buffering pair as in enter():
    // a call that misses the flag is seen by the stopper's first look. Where that costs a full
    // fence per call, calls do not look and the stopper looks again every millisecond instead.
    if (fence::light_is_free()) {
        fence::light();
        if (stopping_.load(std::memory_order_relaxed)) [[unlikely]]
            wake_stopper();
    }
}

void InFlightGuard::wake_stopper() noexcept {
    try {
        stop_task_wake_.notify_one();
        std::lock_guard lk(stop_mu_);
        stop_thread_wake_.notify_all();
    } catch (...) {
        // A lock that cannot be taken leaves the waiter to its time limit.
    }
}

void InFlightGuard::fence_for_stop() noexcept { fence::heavy(); }

void InFlightGuard::begin_stop() noexcept {
    stopping_.store(true, std::memory_order_seq_cst);
    fence::heavy();
}

namespace {
// How long a waiter sleeps between looks when leaving calls do not wake it.
constexpr std::chrono::nanoseconds kLookAgain = std::chrono::milliseconds(1);
}  // namespace

rt::Task<bool> InFlightGuard::wait_idle(std::chrono::nanoseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const bool woken = fence::light_is_free();
    for (;;) {
        if (busy() == 0) co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        std::chrono::nanoseconds wait = deadline - now;
        if (!woken) wait = std::min(wait, kLookAgain);
        (void)co_await rt::timeout(wait, stop_task_wake_.notified());
    }
}

bool InFlightGuard::wait_idle_blocking(std::chrono::nanoseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const bool woken = fence::light_is_free();
    std::unique_lock lk(stop_mu_);
    for (;;) {
        if (busy() == 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        stop_thread_wake_.wait_until(lk, woken ? deadline : std::min(deadline, now + kLookAgain));
    }
}

std::uint64_t InFlightGuard::busy() const noexcept {
    std::lock_guard lk(mu_);
    std::uint64_t n = shared_.depth.load(std::memory_order_acquire);
    for (const auto& s : slots_) n += s.depth.load(std::memory_order_acquire);
    return n;
}

std::size_t InFlightGuard::slot_count() const noexcept {
    std::lock_guard lk(mu_);
    return slots_.size();
}

}  // namespace kiv
