#include "util/utf8.hpp"

#include <simdjson.h>

namespace kiv::utf8 {

bool valid(const char* data, std::size_t len) noexcept { return simdjson::validate_utf8(data, len); }

}  // namespace kiv::utf8
