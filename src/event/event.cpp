/*
 * Hashes the bytes first, since the move may leave raw empty.
 */
#include "event/event.hpp"

#include "util/hash.hpp"

namespace kiv {

RawEvent RawEvent::from(Bytes raw) noexcept {
    const std::uint64_t h = hash::xxh3_64(raw.span());
    return RawEvent{std::move(raw), h};
}

}  // namespace kiv
