/* Bridges GCC's coverage instrumentation to libFuzzer.
 *
 * GCC emits -fsanitize-coverage=trace-pc (one call per basic block) and trace-cmp, while libFuzzer
 * wants inline 8-bit counters. Each block's call hashes the edge (previous block, this block) into
 * a counter table that libFuzzer is told about from a constructor. libFuzzer implements the integer
 * comparison callbacks itself; the floating-point ones GCC also emits are ignored here.
 *
 * Built without sanitizers or coverage: it runs inside every instrumented block. */
#include <stddef.h>
#include <stdint.h>

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

enum { kCounterBits = 18 };
static uint8_t counters[1u << kCounterBits];
static __thread uintptr_t previous;

__attribute__((constructor)) static void register_counters(void) {
    __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

void __sanitizer_cov_trace_pc(void) {
    uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    /* Mix the address so that nearby blocks spread over the table. */
    pc ^= pc >> 17;
    pc *= (uintptr_t)0x9E3779B97F4A7C15ull;
    pc ^= pc >> 29;
    const uintptr_t mask = (1u << kCounterBits) - 1;
    counters[(pc ^ previous) & mask]++;
    previous = pc >> 1;
}

void __sanitizer_cov_trace_cmpf(float a, float b) {
    (void)a;
    (void)b;
}

void __sanitizer_cov_trace_cmpd(double a, double b) {
    (void)a;
    (void)b;
}
