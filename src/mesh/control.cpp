#include "mesh/control.hpp"

#include <span>

#include "transport/session.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {

Bytes build_control_packet(transport::KivSession& session, std::uint16_t subprotocol, const Bytes& event) {
    auto builder = session.pool().get();
    const std::uint64_t stream = subprotocol;
    const std::uint64_t seq = session.get_or_create_stream(stream, [](transport::StreamState& s) {
        s.last_activity_ns.store(clock::unix_ns(), std::memory_order_release);
        return s.tx_seq.fetch_add(1, std::memory_order_relaxed);
    });
    return builder.build_subprotocol(stream, seq, std::span<const Bytes>(&event, 1), 0, subprotocol);
}

}  // namespace kiv::mesh
