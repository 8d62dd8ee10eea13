#include "compute/causal.hpp"

#include "transport/packet.hpp"

namespace kiv::compute {

std::array<std::uint8_t, CausalLink::kWireSize> CausalLink::to_bytes() const noexcept {
    std::array<std::uint8_t, kWireSize> out{};
    transport::put_u64(&out[0], origin_hash);
    transport::put_u64(&out[8], horizon_bits);
    transport::put_u64(&out[16], sequence);
    transport::put_u64(&out[24], parent_hash);
    return out;
}

}  // namespace kiv::compute
