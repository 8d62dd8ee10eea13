// Event ids of the point-to-point adapter come back from hosts as poll positions: any text must
// parse to two decimal numbers that print back to the same digits, or be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapter/kiv/kiv_adapter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kiv::transport::KivAdapter;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto id = KivAdapter::parse_id(text);
    if (id) {
        const auto colon = text.find(':');
        auto digits = [](std::string_view s) {
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
            return std::string(s);
        };
        if (digits(text.substr(0, colon)) != std::to_string(id->first)) std::abort();
        if (digits(text.substr(colon + 1)) != std::to_string(id->second)) std::abort();
    }
    // The order is strict: never both ways, never an id after itself.
    const std::string_view other = "7:1";
    if (KivAdapter::id_after(text, other) && KivAdapter::id_after(other, text)) std::abort();
    if (KivAdapter::id_after(text, text)) std::abort();
    return 0;
}
