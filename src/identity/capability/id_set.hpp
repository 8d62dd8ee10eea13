#pragma once
// A set of 64-bit node ids in one flat array (open addressing, linear probing, backward-shift
// deletion). The index's posting sets live here: a membership test is one multiply and, as a
// rule, one cache line, where a node-based set chases a pointer per lookup. Positions are
// derived through a per-process random key, so peers cannot choose ids that pile up in one run.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kiv::capability::detail {

class IdSet {
public:
    IdSet() : key_(key()) {}

    bool contains(std::uint64_t id) const noexcept {
        if (id == kEmpty) return has_empty_key_;
        if (slots_.empty()) return false;
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            const std::uint64_t s = slots_[i];
            if (s == id) return true;
            if (s == kEmpty) return false;
        }
    }

    // True when the id was not there yet. May throw std::bad_alloc when the table grows.
    bool insert(std::uint64_t id) {
        if (id == kEmpty) {
            const bool added = !has_empty_key_;
            has_empty_key_ = true;
            size_ += added ? 1 : 0;
            return added;
        }
        if ((stored_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 8 : slots_.size() * 2);
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            if (slots_[i] == id) return false;
            if (slots_[i] == kEmpty) {
                slots_[i] = id;
                ++stored_;
                ++size_;
                return true;
            }
        }
    }

    // True when the id was there. Never allocates.
    bool erase(std::uint64_t id) noexcept {
        if (id == kEmpty) {
            const bool had = has_empty_key_;
            has_empty_key_ = false;
            size_ -= had ? 1 : 0;
            return had;
        }
        if (slots_.empty()) return false;
        std::size_t i = home(id);
        while (slots_[i] != id) {
            if (slots_[i] == kEmpty) return false;
            i = (i + 1) & mask_;
        }
        // Backward shift: move later members of the run into the hole so lookups never stop early.
        for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            const std::uint64_t s = slots_[j];
            if (s == kEmpty) break;
            const std::size_t h = home(s);
            // s may fill the hole at i when its home is not cyclically within (i, j].
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = s;
                i = j;
            }
        }
        slots_[i] = kEmpty;
        --stored_;
        --size_;
        return true;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Bytes held by the table (for diagnostics).
    std::size_t capacity_bytes() const noexcept { return slots_.capacity() * sizeof(std::uint64_t); }

    template <class F>
    void for_each(F&& f) const {
        if (has_empty_key_) f(kEmpty);
        for (std::uint64_t s : slots_)
            if (s != kEmpty) f(s);
    }

private:
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
    static std::uint64_t key() noexcept;

    std::size_t home(std::uint64_t id) const noexcept {
        return static_cast<std::size_t>(((id ^ key_) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> old(capacity, kEmpty);
        old.swap(slots_);
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        stored_ = 0;
        for (std::uint64_t s : old) {
            if (s == kEmpty) continue;
            std::size_t i = home(s);
            while (slots_[i] != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
            ++stored_;
        }
    }

    std::uint64_t key_;
    std::vector<std::uint64_t> slots_;  // capacity a power of two, at most half full
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t stored_ = 0;  // ids in slots_
    std::size_t size_ = 0;    // stored_ plus the empty-marker id when present
    bool has_empty_key_ = false;
};

}  // namespace kiv::capability::detail
