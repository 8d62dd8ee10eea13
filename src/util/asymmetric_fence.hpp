#pragma once
// A store-load fence split unevenly between a hot side and a rare side. The hot side (called on
// every operation) costs a compiler barrier when the system offers process-wide memory barriers
// (membarrier), a full fence otherwise; the rare side pays for both. Pairs like "raise my flag,
// then read yours" against "raise yours, then read mine" see at least one of the two writes.
#include <atomic>

namespace kiv::fence {

namespace detail {
// Set once, at the first use of either side, when process-wide barriers are available.
bool heavy_available() noexcept;
extern std::atomic<int> g_mode;  // 0 unknown, 1 heavy available, 2 not available
}  // namespace detail

inline void light() noexcept {
    int mode = detail::g_mode.load(std::memory_order_relaxed);
    if (mode == 0) mode = detail::heavy_available() ? 1 : 2;
    if (mode == 1)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

// True when light() is only a compiler barrier, so that a caller may add one where it would not
// pay for a full fence.
inline bool light_is_free() noexcept {
    int mode = detail::g_mode.load(std::memory_order_relaxed);
    if (mode == 0) mode = detail::heavy_available() ? 1 : 2;
    return mode == 1;
}

// Makes every thread of the process pass a full fence before it returns.
void heavy() noexcept;

}  // namespace kiv::fence
