#pragma once
// Tells the processor the caller is in a busy-wait loop (fewer pipeline flushes, and the sibling
// hyper-thread gets the core meanwhile).

namespace kiv {

inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace kiv
