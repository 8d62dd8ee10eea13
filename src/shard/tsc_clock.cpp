#include "shard/tsc_clock.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "util/clock.hpp"

namespace kiv::tsc {

namespace {

enum Phase : int { kUnknown = 0, kCalibrating = 1, kCounter = 2, kMonotonic = 3 };

struct State {
    std::atomic<int> phase{kUnknown};
    std::atomic<bool> finishing{false};
    // Calibration start; written before phase becomes kCalibrating.
    std::uint64_t tsc0 = 0, ns0 = 0;
    // Anchor and scale (ns per tick, 32.32 fixed point); written before phase becomes kCounter.
    std::uint64_t tsc1 = 0, ns1 = 0, mult = 0;
};

State g_state;

#if defined(__x86_64__)
inline std::uint64_t read_counter() noexcept { return __rdtsc(); }

bool counter_usable() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Invariant counter: constant rate, runs in every power state.
    if (!__get_cpuid(0x80000007, &a, &b, &c, &d) || !(d & (1u << 8))) return false;
    // The kernel checked that the counters of all processors agree before it chose them.
    try {
        std::ifstream f("/sys/devices/system/clocksource/clocksource0/current_clocksource");
        std::string name;
        return f >> name && name == "tsc";
    } catch (...) {
        return false;
    }
}

// A (counter, monotonic) pair taken as close together as the machine allows: the closest of a
// few tries, the monotonic reading matched to the middle of its two counter readings.
void read_pair(std::uint64_t& tsc, std::uint64_t& ns) noexcept {
    std::uint64_t best_gap = ~std::uint64_t{0};
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t a = read_counter();
        const std::uint64_t m = clock::mono_ns();
        const std::uint64_t b = read_counter();
        if (b >= a && b - a < best_gap) {
            best_gap = b - a;
            tsc = a + (b - a) / 2;
            ns = m;
        }
    }
}
#else
inline std::uint64_t read_counter() noexcept { return 0; }
bool counter_usable() noexcept { return false; }
void read_pair(std::uint64_t& tsc, std::uint64_t& ns) noexcept { tsc = 0, ns = clock::mono_ns(); }
#endif

void start() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!counter_usable()) {
            g_state.phase.store(kMonotonic, std::memory_order_release);
            return;
        }
        read_pair(g_state.tsc0, g_state.ns0);
        g_state.phase.store(kCalibrating, std::memory_order_release);
    });
}

// Called while calibrating: the first caller after the calibration time fixes the scale.
void maybe_finish(std::uint64_t now) noexcept {
    if (now - g_state.ns0 < kCalibrationNs) return;
    if (g_state.finishing.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t tsc1 = 0, ns1 = 0;
    read_pair(tsc1, ns1);
    const std::uint64_t ticks = tsc1 - g_state.tsc0, ns = ns1 - g_state.ns0;
    // A rate outside 100 MHz .. 20 GHz means the readings cannot be trusted.
    if (tsc1 <= g_state.tsc0 || ns1 <= g_state.ns0 || ticks < ns / 10 || ticks > ns * 20) {
        g_state.phase.store(kMonotonic, std::memory_order_release);
        return;
    }
    g_state.tsc1 = tsc1;
    g_state.ns1 = ns1;
    g_state.mult = static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) << 32) / ticks);
    g_state.phase.store(kCounter, std::memory_order_release);
}

}  // namespace

std::uint64_t now_ns() noexcept {
    const int phase = g_state.phase.load(std::memory_order_acquire);
    if (phase == kCounter) [[likely]] {
        const std::uint64_t t = read_counter();
        // Another processor's counter may trail the anchor's by a few ticks.
        if (t <= g_state.tsc1) return g_state.ns1;
        return g_state.ns1 +
               static_cast<std::uint64_t>((static_cast<unsigned __int128>(t - g_state.tsc1) * g_state.mult) >> 32);
    }
    if (phase == kUnknown) start();
    const std::uint64_t now = clock::mono_ns();
    if (g_state.phase.load(std::memory_order_acquire) == kCalibrating) maybe_finish(now);
    return now;
}

Source source() noexcept {
    switch (g_state.phase.load(std::memory_order_acquire)) {
        case kCounter: return Source::Counter;
        case kMonotonic: return Source::Monotonic;
        default: return Source::Pending;
    }
}

}  // namespace kiv::tsc
