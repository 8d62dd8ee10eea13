#include "adapter/redis/dedup.hpp"

#include <algorithm>
#include <utility>

#include "util/hash.hpp"
#include "util/random.hpp"

namespace kiv {

std::size_t RedisStreamDedup::KeyedHash::operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(hash::siphash13(k0, k1, s.data(), s.size()));
}

RedisStreamDedup RedisStreamDedup::with_capacity(std::size_t capacity) {
    return RedisStreamDedup(std::clamp<std::size_t>(capacity, 1, kMaxCapacity));
}

RedisStreamDedup::RedisStreamDedup(std::size_t capacity)
    : seen_(0, KeyedHash{random::u64_or_fatal("seeding the dedup filter"),
                         random::u64_or_fatal("seeding the dedup filter")}),
      capacity_(capacity) {
    ring_.reserve(capacity_);
    seen_.reserve(capacity_);
}

bool RedisStreamDedup::is_duplicate(std::string_view id) {
    if (!seen_.empty() && seen_.find(id) != seen_.end()) return true;
    std::string copy(id);  // the one copy of the id; nothing has changed if this throws
    if (ring_.size() < capacity_) {
        ring_.push_back(std::move(copy));  // reserved: never reallocates
        try {
            seen_.insert(ring_.back());
        } catch (...) {
            ring_.pop_back();
            throw;
        }
    } else {
        // Full: reuse the oldest id's slot and its set node, so a steady window allocates
        // nothing beyond the id's own text.
        auto node = seen_.extract(ring_[head_]);
        ring_[head_].swap(copy);
        node.value() = ring_[head_];
        seen_.insert(std::move(node));
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    }
    return false;
}

void RedisStreamDedup::clear() noexcept {
    seen_.clear();
    ring_.clear();
    head_ = 0;
}

}  // namespace kiv
