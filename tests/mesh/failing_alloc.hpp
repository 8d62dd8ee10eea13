#pragma once
// This test program's operator new fails on request, on the calling thread only.

namespace kiv::test {

// The n-th allocation on this thread from now fails (1: the next one); 0 disarms.
void fail_allocations_from(long n) noexcept;

}  // namespace kiv::test
