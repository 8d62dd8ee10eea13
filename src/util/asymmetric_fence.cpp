/*
 * Decides once per process whether the kernel's private expedited membarrier works and publishes
 * the answer in g_mode, which both sides follow: a compiler barrier in light() suffices only while
 * heavy() issues the system call.
 */
#include "util/asymmetric_fence.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "util/fatal.hpp"

namespace kiv::fence {

namespace detail {

std::atomic<int> g_mode{0};

bool heavy_available() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        const long cmds = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        // Registration must come before the first expedited call, or the kernel refuses that call
        // with EPERM.
        const bool ok = cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
                        ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
        g_mode.store(ok ? 1 : 2, std::memory_order_seq_cst);
    });
    return g_mode.load(std::memory_order_seq_cst) == 1;
}

}  // namespace detail

void heavy() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!detail::heavy_available()) return;  // the light side is a full fence itself
    if (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        die("membarrier failed after the process registered for it");
}

}  // namespace kiv::fence
