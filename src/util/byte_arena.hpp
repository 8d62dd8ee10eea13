#pragma once
// Room for byte strings that live on as shared slices of a few large chunks: each string is
// written in place, then cut off as an immutable Bytes, and a chunk is written again once no
// slice of it is alive. One writer (a packet builder, a receive loop); the slices go anywhere.
// In the steady state nothing is allocated.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/bytes.hpp"

namespace kiv {

class ByteArena {
public:
    // Chunks of `chunk_size` bytes (a larger string gets a chunk of its own size). Up to `spares`
    // chunks that slices still hold are kept, to be written again once free; with none, a chunk
    // in use is simply left to its slices when the writer moves on.
    explicit ByteArena(std::size_t chunk_size, std::size_t spares = 0) noexcept
        : chunk_size_(chunk_size), max_spares_(spares) {}
    ByteArena(ByteArena&&) noexcept = default;
    ByteArena& operator=(ByteArena&&) noexcept = default;
    ByteArena(const ByteArena&) = delete;
    ByteArena& operator=(const ByteArena&) = delete;

    // Writable room for `n` bytes, valid until the next reserve() or take(). Throws bad_alloc.
    std::uint8_t* reserve(std::size_t n);
    // The first `n` bytes of the room reserved last, as a shared slice.
    Bytes take(std::size_t n) noexcept;

private:
    struct Chunk {
        Bytes bytes;                   // holds the chunk; slices share it
        std::uint8_t* data = nullptr;  // the same memory, writable by this arena only
        std::size_t cap = 0;
    };
    static bool unshared(const Chunk& c) noexcept;
    void next_chunk(std::size_t n);

    std::size_t chunk_size_;
    std::size_t max_spares_;
    Chunk cur_;
    std::size_t off_ = 0;
    std::vector<Chunk> spares_;
};

}  // namespace kiv
