#include "util/utf8.hpp"

#include <simdjson.h>

namespace kiv::utf8 {

bool valid(const char* data, std::size_t len) noexcept { return simdjson::validate_utf8(data, len); }

std::string lossy(std::string_view s) {
    if (valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len != 0 && i + len <= s.size() && valid(s.data() + i, len)) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace kiv::utf8
