#pragma once
// The one way the library stops the process: a single line on standard error, then abort.
#include <string_view>

namespace kiv {

// Writes "FATAL: <msg>" and aborts. For failures that must not cross the C or Python boundary.
[[noreturn]] void fatal(std::string_view msg) noexcept;
// Writes the message as given (for broken internal invariants, e.g. "BUG: ...") and aborts.
[[noreturn]] void die(std::string_view msg) noexcept;

}  // namespace kiv
