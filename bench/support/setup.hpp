#pragma once
// Shared by the benchmark programs: a step that fails (most of them in the set-up, without which
// there is nothing to measure) ends the program with one line on standard error that names the
// program, the step and the error's text, and exit status 1.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kiv::bench {

[[noreturn]] inline void fail(std::string_view step, std::string_view why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %.*s failed: %.*s\n", program_invocation_short_name, static_cast<int>(step.size()),
                 step.data(), static_cast<int>(why.size()), why.data());
    std::fflush(stderr);
    // Static nodes and runtimes may still have threads running: no destructors.
    std::_Exit(1);
}

// The text of an error: its display() where it has one, else the text it is.
template <class E>
std::string error_text(const E& e) {
    if constexpr (requires { e.display(); }) {
        return std::string(e.display());
    } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
        return std::string(std::string_view(e));
    } else {
        return "(no text)";
    }
}

// The value of a step's result; on an error, fail(step, its text).
template <class T, class E>
T must(std::expected<T, E> result, std::string_view step) {
    if (!result) fail(step, error_text(result.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kiv::bench
