// Arbitrary bytes as a stored event document read back from a stream: read in place (as a
// reply's text, with the arena's tail room after it) and through the copying reader, which
// must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adapter/redis/redis_adapter.hpp"
#include "adapter/redis/resp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> buf(size + kiv::redis::ReplyArena::kTailRoom, '"');
    if (size > 0) std::memcpy(buf.data(), data, size);
    const std::string_view doc(buf.data(), size);
    kiv::DocumentReader in_place, copying;
    auto a = in_place.read_in_place(doc);
    auto b = copying.read(doc);
    if (a.has_value() != b.has_value()) std::abort();
    if (a && (a->raw != b->raw || a->insertion_ts != b->insertion_ts || a->shard_id != b->shard_id)) std::abort();
    return 0;
}
