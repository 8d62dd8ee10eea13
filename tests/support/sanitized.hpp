#pragma once
// Whether this test program runs under a sanitizer. Such trees run several times slower and hold
// freed memory back, so checks of timing under a flood get looser bounds there.
namespace kiv::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace kiv::test
