#pragma once
// An event's place in its emitter's causal chain, and the events a daemon consumes.
#include <array>
#include <cstdint>

#include "util/bytes.hpp"

namespace kiv::compute {

struct CausalLink {
    static constexpr std::size_t kWireSize = 32;

    std::uint64_t origin_hash = 0;   // origin hash of the emitting entity
    std::uint64_t horizon_bits = 0;  // Bloom filter of the origins the emitter had observed
    std::uint64_t sequence = 0;      // one higher for each event the emitter emits
    std::uint64_t parent_hash = 0;   // XXH3-64 of the previous link and payload

    // The four fields, little-endian, in declaration order.
    std::array<std::uint8_t, kWireSize> to_bytes() const noexcept;

    friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

struct CausalEvent {
    Bytes payload;
    CausalLink link;
    std::uint64_t created_at_ns = 0;  // wall clock of the emitter, carried through unchanged

    friend bool operator==(const CausalEvent&, const CausalEvent&) = default;
};

}  // namespace kiv::compute
