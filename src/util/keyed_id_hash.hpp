#pragma once
// Hash of a 64-bit id that peers choose (node ids) for boost's flat tables: the id is mixed with
// a per-process random key before the table's own mixing, so no one can pick ids that pile up in
// one place of a table.
#include <cstddef>
#include <cstdint>

#include "util/random.hpp"

namespace kiv {

struct KeyedIdHash {
    std::size_t operator()(std::uint64_t id) const noexcept { return static_cast<std::size_t>(id ^ key()); }

    static std::uint64_t key() noexcept {
        static const std::uint64_t k = random::u64_or_fatal("keying an id table");
        return k;
    }
};

}  // namespace kiv
