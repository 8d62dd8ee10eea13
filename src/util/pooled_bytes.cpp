#include "util/pooled_bytes.hpp"

#include <cstring>
#include <memory>

namespace kiv {

namespace {

struct Chunk {
    std::shared_ptr<std::uint8_t[]> storage;
    std::size_t used = kPooledChunk;  // full: the first copy makes a chunk
};

thread_local Chunk t_chunk;

}  // namespace

Bytes copy_pooled(const void* data, std::size_t len) {
    if (len == 0) return {};
    if (len > kPooledMax) return Bytes::copy_from(data, len);
    Chunk& c = t_chunk;
    if (kPooledChunk - c.used < len) {
        c.storage = std::make_shared_for_overwrite<std::uint8_t[]>(kPooledChunk);
        c.used = 0;
    }
    std::uint8_t* p = c.storage.get() + c.used;
    std::memcpy(p, data, len);
    // Keep each copy 8-byte aligned, like a heap allocation.
    c.used += (len + 7) & ~std::size_t{7};
    if (c.used > kPooledChunk) c.used = kPooledChunk;
    return Bytes::from_shared(std::shared_ptr<const std::uint8_t>(c.storage, p), len);
}

}  // namespace kiv
