/*
 * Lays a link out as 32 bytes with each field at a fixed 8-byte offset, the form that parent_hash
 * feeds to XXH3-64.
 */
#include "compute/causal.hpp"

#include "util/little_endian.hpp"

namespace kiv::compute {

std::array<std::uint8_t, CausalLink::kWireSize> CausalLink::to_bytes() const noexcept {
    std::array<std::uint8_t, kWireSize> out{};
    le::put_u64(&out[0], origin_hash);
    le::put_u64(&out[8], horizon_bits);
    le::put_u64(&out[16], sequence);
    le::put_u64(&out[24], parent_hash);
    return out;
}

}  // namespace kiv::compute
