// Arbitrary server bytes through the Redis reply reader with its default limits, fed in pieces
// whose sizes come from the first byte, until it asks for more or reports a protocol error.
#include <algorithm>
#include <cstdint>

#include "adapter/redis/resp.hpp"

namespace {

void walk(const kiv::redis::Reply& r, int depth) {
    if (depth > 64) return;
    for (const auto& e : r.elements) walk(e, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t{data[0]} + 1;
    const char* p = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;

    // The reader's own limits: a header may promise millions of elements, and what it allocates
    // must follow what arrives, not what is promised.
    kiv::redis::ReplyReader reader;
    kiv::redis::Replies replies;
    while (left > 0) {
        const std::size_t n = std::min(piece, left);
        if (!reader.feed(p, n)) return 0;
        p += n;
        left -= n;
        for (;;) {
            auto r = reader.next(replies.arena());
            if (!r) return 0;
            if (*r == nullptr) break;
            walk(**r, 0);
            replies.add(*r);
        }
    }
    return 0;
}
