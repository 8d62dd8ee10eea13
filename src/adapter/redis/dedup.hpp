#pragma once
// Consumer-side filter for re-delivered stream entries: remembers the most recent
// dedup ids (a sliding window in order of first insertion) and reports repeats.
// No lock of its own: an owner shared between threads guards it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kiv {

class RedisStreamDedup {
public:
    static constexpr std::size_t kMaxCapacity = std::size_t{1} << 24;

    // Capacity 0 becomes 1; above kMaxCapacity becomes kMaxCapacity. Memory for the whole
    // window is reserved here.
    static RedisStreamDedup with_capacity(std::size_t capacity);

    RedisStreamDedup(RedisStreamDedup&&) noexcept = default;
    RedisStreamDedup& operator=(RedisStreamDedup&&) noexcept = default;
    RedisStreamDedup(const RedisStreamDedup&) = delete;
    RedisStreamDedup& operator=(const RedisStreamDedup&) = delete;

    // True when `id` is remembered. Otherwise remembers it (forgetting the oldest id when
    // full) and answers false. A repeat does not refresh an id's age. On std::bad_alloc the
    // filter is left as it was.
    bool is_duplicate(std::string_view id);
    // Forgets every id; keeps the capacity and the reserved memory.
    void clear() noexcept;

    std::size_t len() const noexcept { return seen_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }
    bool is_empty() const noexcept { return seen_.empty(); }

private:
    struct KeyedHash {
        std::uint64_t k0 = 0, k1 = 0;
        std::size_t operator()(std::string_view s) const noexcept;
    };

    explicit RedisStreamDedup(std::size_t capacity);

    // The ids in a ring: while filling, the order of insertion; once full, the oldest at head_.
    // The set points into these strings, which never move (the ring is reserved up front).
    std::vector<std::string> ring_;
    std::size_t head_ = 0;
    std::unordered_set<std::string_view, KeyedHash> seen_;
    std::size_t capacity_;
};

}  // namespace kiv
