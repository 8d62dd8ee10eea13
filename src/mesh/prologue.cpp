/*
 * Builds the prologue from the two ids alone, so their order matters.
 */
#include "mesh/prologue.hpp"

#include <algorithm>

#include "transport/packet.hpp"

namespace kiv::mesh {

Prologue handshake_prologue(std::uint64_t initiator_id, std::uint64_t responder_id) noexcept {
    Prologue p{};
    std::copy(kHandshakeLabel.begin(), kHandshakeLabel.end(), p.begin());
    // The mask drops the high half: id 0x100000005 is written as 5.
    transport::put_u64(p.data() + 16, initiator_id & 0xFFFF'FFFFu);
    transport::put_u64(p.data() + 24, responder_id & 0xFFFF'FFFFu);
    return p;
}

}  // namespace kiv::mesh
