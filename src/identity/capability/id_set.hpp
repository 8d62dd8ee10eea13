#pragma once
// A set of 64-bit node ids in one flat array (open addressing, linear probing, backward-shift
// deletion). The index's posting sets live here: a membership test is, as a rule, one cache line,
// where a node-based set chases a pointer per lookup. Positions come from the keyed id hash, so
// peers cannot choose ids that pile up in one run. Each slot keeps the part of its id's hash that
// places it, so growing, erasing and walking the set never hash again, and a caller that walks
// one set can test its ids against others without hashing them (contains with a place).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "util/keyed_id_hash.hpp"

namespace kiv::capability::detail {

class IdSet {
public:
    // The high half of an id's keyed hash; a set of up to 2^32 slots takes its position from it.
    using Place = std::uint32_t;
    static Place place_of(std::uint64_t id) noexcept { return static_cast<Place>(keyed::words(id) >> 32); }

    bool contains(std::uint64_t id) const noexcept {
        if (id == kEmpty) return has_empty_key_;
        return !slots_.empty() && contains(id, place_of(id));
    }
    // As contains(id), with `place` = place_of(id) already known.
    bool contains(std::uint64_t id, Place place) const noexcept {
        if (id == kEmpty) return has_empty_key_;
        if (slots_.empty()) return false;
        for (std::size_t i = home(place);; i = (i + 1) & mask_) {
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
        const Place place = place_of(id);
        for (std::size_t i = home(place);; i = (i + 1) & mask_) {
            if (slots_[i] == id) return false;
            if (slots_[i] == kEmpty) {
                slots_[i] = id;
                places_[i] = place;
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
        std::size_t i = home(place_of(id));
        while (slots_[i] != id) {
            if (slots_[i] == kEmpty) return false;
            i = (i + 1) & mask_;
        }
        // Backward shift: move later members of the run into the hole so lookups never stop early.
        for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            const std::uint64_t s = slots_[j];
            if (s == kEmpty) break;
            const std::size_t h = home(places_[j]);
            // s may fill the hole at i when its home is not cyclically within (i, j].
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = s;
                places_[i] = places_[j];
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
    std::size_t capacity_bytes() const noexcept {
        return slots_.capacity() * sizeof(std::uint64_t) + places_.capacity() * sizeof(Place);
    }

    template <class F>
    void for_each(F&& f) const {
        if (has_empty_key_) f(kEmpty);
        for (std::uint64_t s : slots_)
            if (s != kEmpty) f(s);
    }
    // f(id, place_of(id)) for every member.
    template <class F>
    void for_each_placed(F&& f) const {
        if (has_empty_key_) f(kEmpty, place_of(kEmpty));
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i] != kEmpty) f(slots_[i], places_[i]);
    }

private:
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

    std::size_t home(Place place) const noexcept { return static_cast<std::size_t>(place >> shift_); }
    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> old(capacity, kEmpty);
        std::vector<Place> old_places(capacity);
        old.swap(slots_);
        old_places.swap(places_);
        mask_ = capacity - 1;
        shift_ = 32;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        stored_ = 0;
        for (std::size_t k = 0; k < old.size(); ++k) {
            if (old[k] == kEmpty) continue;
            std::size_t i = home(old_places[k]);
            while (slots_[i] != kEmpty) i = (i + 1) & mask_;
            slots_[i] = old[k];
            places_[i] = old_places[k];
            ++stored_;
        }
    }

    std::vector<std::uint64_t> slots_;  // capacity a power of two (at most 2^32), at most half full
    std::vector<Place> places_;         // place_of(slots_[i]) for each stored id
    std::size_t mask_ = 0;
    unsigned shift_ = 32;
    std::size_t stored_ = 0;  // ids in slots_
    std::size_t size_ = 0;    // stored_ plus the empty-marker id when present
    bool has_empty_key_ = false;
};

}  // namespace kiv::capability::detail
