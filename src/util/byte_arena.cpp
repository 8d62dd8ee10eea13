#include "util/byte_arena.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace kiv {

bool ByteArena::unshared(const Chunk& c) noexcept {
    if (c.data == nullptr || c.bytes.use_count() != 1) return false;
    // Pairs with the release of the last slice's reference on another thread.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

bool ByteArena::room_without_new_chunk(std::size_t n) noexcept {
    if (unshared(cur_)) off_ = 0;  // no slice of the chunk is alive: start over at its front
    if (cur_.data != nullptr && cur_.cap - off_ >= n) return true;
    for (Chunk& s : spares_) {
        if (s.cap >= n && unshared(s)) {
            std::swap(s, cur_);  // the chunk left behind waits among the spares in its place
            off_ = 0;
            return true;
        }
    }
    return false;
}

std::uint8_t* ByteArena::reserve(std::size_t n) {
    if (!room_without_new_chunk(n)) new_chunk(n);
    return cur_.data + off_;
}

std::uint8_t* ByteArena::reserve_within(std::size_t n, std::uint64_t limit) {
    if (!room_without_new_chunk(n)) {
        const std::uint64_t cap = std::max(chunk_size_, n);
        const std::uint64_t now = meter_ ? meter_->load(std::memory_order_relaxed) : 0;
        if (now > limit || cap > limit - now) return nullptr;
        new_chunk(n);
    }
    return cur_.data + off_;
}

void ByteArena::new_chunk(std::size_t n) {
    if (cur_.data != nullptr && spares_.size() < max_spares_) spares_.push_back(std::move(cur_));
    const std::size_t cap = std::max(chunk_size_, n);
    std::shared_ptr<std::uint8_t[]> mem;
    if (meter_) {
        // Counted until the last holder lets go, which may be a slice on any thread. Should making
        // the shared owner fail, the deleter runs at once and takes the count back.
        std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[cap]);
        meter_->fetch_add(cap, std::memory_order_relaxed);
        mem = std::shared_ptr<std::uint8_t[]>(raw.release(), [meter = meter_, cap](std::uint8_t* p) {
            delete[] p;
            meter->fetch_sub(cap, std::memory_order_relaxed);
        });
    } else {
        mem = std::make_shared_for_overwrite<std::uint8_t[]>(cap);
    }
    std::uint8_t* p = mem.get();
    cur_ = Chunk{Bytes::from_shared(std::shared_ptr<const std::uint8_t>(std::move(mem), p), cap), p, cap};
    off_ = 0;
}

Bytes ByteArena::take(std::size_t n) noexcept {
    Bytes out = cur_.bytes.slice(off_, n);
    off_ += n;
    return out;
}

}  // namespace kiv
