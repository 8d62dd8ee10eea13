// Composite cursors from outside text, and the strict base64 under them: whatever is accepted
// must encode back to something that decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "consumer/cursor.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto bytes = kiv::base64::decode(text)) {
        // Strict base64 has exactly one text per byte string.
        if (kiv::base64::encode(*bytes) != text) std::abort();
    } else {
        (void)bytes.error().display();
    }

    auto cursor = kiv::consumer::CompositeCursor::decode(text);
    if (!cursor) return 0;
    auto again = kiv::consumer::CompositeCursor::decode(cursor->encode());
    if (!again || !(*again == *cursor)) std::abort();
    return 0;
}
