#pragma once
// Copies of small byte strings carved from a per-thread chunk instead of one allocation each.
// Every copy shares its chunk's storage; the chunk is freed with the last copy that uses it, so a
// thread that copies many short-lived payloads (events headed for another thread) pays one
// allocation, and the other thread one free, per chunk instead of per payload. A copy kept long
// keeps its whole chunk (kPooledChunk bytes) alive: meant for payloads that pass through.
#include <cstddef>

#include "util/bytes.hpp"

namespace kiv {

// Bytes a chunk holds; copies longer than kPooledMax get an allocation of their own.
inline constexpr std::size_t kPooledChunk = 32 * 1024;
inline constexpr std::size_t kPooledMax = 1024;

// As Bytes::copy_from (an empty copy for len 0), from this thread's chunk when len <= kPooledMax.
Bytes copy_pooled(const void* data, std::size_t len);

}  // namespace kiv
