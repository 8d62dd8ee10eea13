#include "bus/in_flight.hpp"

#include "util/asymmetric_fence.hpp"

namespace kiv {

namespace {

std::atomic<std::uint64_t> g_next_id{1};

// The calling thread's slot of the guard it used last: a thread that feeds one bus finds its
// slot without a lookup. Guard ids are never reused, so a stale entry cannot match.
struct LastSlot {
    std::uint64_t guard = 0;
    InFlightGuard::Slot* slot = nullptr;
};
thread_local LastSlot t_last;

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
    t_last = {id_, s};
    return s;
}

InFlightGuard::Slot* InFlightGuard::enter() noexcept {
    Slot* s = t_last.guard == id_ ? t_last.slot : slot_for_this_thread();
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
}

void InFlightGuard::fence_for_stop() noexcept { fence::heavy(); }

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
