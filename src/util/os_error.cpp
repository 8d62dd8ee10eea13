/*
 * Builds the text from the stored code, so later errno changes don't matter.
 */
#include "util/os_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace kiv {

std::string OsError::display() const {
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace kiv
