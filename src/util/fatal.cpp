/*
 * Assembles the whole line before a single fwrite, and flushes it explicitly because abort() need
 * not write out buffered streams.
 */
#include "util/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kiv {

void die(std::string_view msg) noexcept {
    std::string line(msg);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

void fatal(std::string_view msg) noexcept {
    std::string line = "FATAL: ";
    line.append(msg);
    die(line);
}

}  // namespace kiv
