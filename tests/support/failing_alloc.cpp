// This program's operator new, which can be made to fail on one thread, or for one allocation of
// a chosen size on any thread: the tests of what code does when memory runs out part way.
#include "support/failing_alloc.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Every form of operator new and delete of this program goes through malloc and free here, so they
// stay paired.
thread_local long g_fail_in = 0;
// The armed size range, [min, max]; max 0 when nothing is armed. Only the one allocation that
// claims the arming (by clearing max) fails.
std::atomic<std::size_t> g_sized_min{0};
std::atomic<std::size_t> g_sized_max{0};
std::atomic<unsigned> g_sized_skip{0};
std::atomic<std::uint64_t> g_failed{0};
// Sizes recorded on this thread while allocation_sizes runs (no allocation may record itself).
constexpr std::size_t kRecorded = 64;
thread_local std::size_t* g_record = nullptr;
thread_local std::size_t g_recorded = 0;

bool sized_failing(std::size_t n) noexcept {
    std::size_t max = g_sized_max.load(std::memory_order_acquire);
    if (max == 0 || n > max || n < g_sized_min.load(std::memory_order_relaxed)) return false;
    // A skip is used up by one allocation in range; then one claims the arming by clearing max.
    for (unsigned skip = g_sized_skip.load(std::memory_order_acquire); skip > 0;) {
        if (g_sized_skip.compare_exchange_weak(skip, skip - 1, std::memory_order_acq_rel)) return false;
    }
    return g_sized_max.compare_exchange_strong(max, 0, std::memory_order_acq_rel);
}

bool failing(std::size_t n) noexcept {
    if (g_record != nullptr && g_recorded < kRecorded) g_record[g_recorded++] = n;
    const bool fail = (g_fail_in > 0 && --g_fail_in == 0) || sized_failing(n);
    if (fail) g_failed.fetch_add(1, std::memory_order_relaxed);
    return fail;
}

void* allocate(std::size_t n, std::size_t align = alignof(std::max_align_t)) noexcept {
    if (failing(n)) return nullptr;
    n = n == 0 ? 1 : n;
    if (align <= alignof(std::max_align_t)) return std::malloc(n);
    void* p = nullptr;
    return ::posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t n, std::size_t align = alignof(std::max_align_t)) {
    if (void* p = allocate(n, align)) return p;
    throw std::bad_alloc();
}

}  // namespace

// The compiler takes free() in an operator delete for a mismatch; here both sides are malloc's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace kiv::test {

void fail_allocations_from(long n) noexcept { g_fail_in = n; }

void fail_sized(std::size_t min, std::size_t max, unsigned skip) noexcept {
    g_sized_max.store(0, std::memory_order_release);
    g_sized_min.store(min, std::memory_order_relaxed);
    g_sized_skip.store(skip, std::memory_order_release);
    g_sized_max.store(max, std::memory_order_release);
}

std::vector<std::size_t> allocation_sizes(const std::function<void()>& f) {
    std::size_t sizes[kRecorded];
    g_recorded = 0;
    g_record = sizes;
    try {
        f();
    } catch (...) {
        g_record = nullptr;
        throw;
    }
    g_record = nullptr;
    return std::vector<std::size_t>(sizes, sizes + g_recorded);
}

bool sized_failure_armed() noexcept { return g_sized_max.load(std::memory_order_acquire) != 0; }

std::uint64_t allocations_failed() noexcept { return g_failed.load(std::memory_order_relaxed); }

}  // namespace kiv::test
