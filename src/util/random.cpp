/*
 * Loops over getrandom until the span is full, and layers on that loop the variants that end the
 * process instead of returning a failure.
 */
#include "util/random.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

#include "util/fatal.hpp"

namespace kiv::random {

bool fill(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        // If 5 of 8 bytes arrive, the next call asks for 3 at offset 5; an empty span makes no
        // call.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void fill_or_fatal(std::span<std::uint8_t> out, std::string_view what) noexcept {
    if (!fill(out)) {
        std::string msg = "random source failed while ";
        msg.append(what);
        msg.append(": ");
        msg.append(std::strerror(errno));
        fatal(msg);
    }
}

std::uint64_t u64_or_fatal(std::string_view what) noexcept {
    std::uint8_t b[8];
    fill_or_fatal(b, what);
    std::uint64_t v;
    std::memcpy(&v, b, 8);
    return v;
}

}  // namespace kiv::random
