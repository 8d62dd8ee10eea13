#pragma once
// Room for byte strings that live on as shared slices of a few large chunks: each string is
// written in place, then cut off as an immutable Bytes, and a chunk is written again once no
// slice of it is alive. One writer (a packet builder, a receive loop); the slices go anywhere.
// In the steady state nothing is allocated.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/bytes.hpp"

namespace kiv {

// The bytes of the chunks of one or more arenas that are alive: counted from a chunk's allocation
// until its arena and its last slice have let go of it, on whatever thread that happens.
using ArenaMeter = std::atomic<std::uint64_t>;

class ByteArena {
public:
    // Chunks of `chunk_size` bytes (a larger string gets a chunk of its own size). Up to `spares`
    // chunks that slices still hold are kept, to be written again once free; with none, a chunk
    // in use is simply left to its slices when the writer moves on. Chunks are counted in `meter`
    // when one is given.
    explicit ByteArena(std::size_t chunk_size, std::size_t spares = 0, std::shared_ptr<ArenaMeter> meter = {}) noexcept
        : chunk_size_(chunk_size), max_spares_(spares), meter_(std::move(meter)) {}
    ByteArena(ByteArena&&) noexcept = default;
    ByteArena& operator=(ByteArena&&) noexcept = default;
    ByteArena(const ByteArena&) = delete;
    ByteArena& operator=(const ByteArena&) = delete;

    // Writable room for `n` bytes, valid until the next reserve() or take(). Throws bad_alloc.
    std::uint8_t* reserve(std::size_t n);
    // reserve(), except that a new chunk is made only while the meter would stay at or below
    // `limit` with it: null otherwise (nothing changes then). Written chunks that no slice holds
    // any more are used again whatever the meter reads.
    std::uint8_t* reserve_within(std::size_t n, std::uint64_t limit);
    // The first `n` bytes of the room reserved last, as a shared slice.
    Bytes take(std::size_t n) noexcept;

private:
    struct Chunk {
        Bytes bytes;                   // holds the chunk; slices share it
        std::uint8_t* data = nullptr;  // the same memory, writable by this arena only
        std::size_t cap = 0;
    };
    static bool unshared(const Chunk& c) noexcept;
    // Room for n without a new chunk: the current one, or a spare no slice holds.
    bool room_without_new_chunk(std::size_t n) noexcept;
    void new_chunk(std::size_t n);

    std::size_t chunk_size_;
    std::size_t max_spares_;
    std::shared_ptr<ArenaMeter> meter_;
    Chunk cur_;
    std::size_t off_ = 0;
    std::vector<Chunk> spares_;
};

}  // namespace kiv
