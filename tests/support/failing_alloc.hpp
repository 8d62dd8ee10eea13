#pragma once
// The operator new of the test programs that include this header (tests/CMakeLists.txt compiles
// failing_alloc.cpp into them): it fails on request, so that tests can show what code does when
// memory runs out part way.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kiv::test {

// The n-th allocation on this thread from now fails (1: the next one); 0 disarms.
void fail_allocations_from(long n) noexcept;
// The next allocation of `min` to `max` bytes (both included), on whichever thread makes it,
// fails, once `skip` such allocations have passed; for code that runs on a runtime's workers. A
// size the test's own allocations never have picks out the allocation meant. Each call replaces
// what the last one armed; fail_sized(0, 0) disarms. Coroutine frames come from Asio's per-thread
// cache and seldom reach operator new: aim at what std::allocator or new allocates.
void fail_sized(std::size_t min, std::size_t max, unsigned skip = 0) noexcept;
// The sizes of the allocations `f` makes on this thread, the first 64 of them.
std::vector<std::size_t> allocation_sizes(const std::function<void()>& f);
// Whether the allocation fail_sized armed is still to come.
bool sized_failure_armed() noexcept;
// How many allocations this process has failed on request so far, on any thread.
std::uint64_t allocations_failed() noexcept;

}  // namespace kiv::test
