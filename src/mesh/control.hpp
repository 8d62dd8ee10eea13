#pragma once
// Control messages (announcements, membership requests and acks, migration replies) travel as
// one event of one session packet on the stream whose id equals their subprotocol id.
#include <cstdint>

#include "transport/packet.hpp"
#include "util/bytes.hpp"

namespace kiv::transport {
class KivSession;
}

namespace kiv::mesh {

struct DispatchCtx;

// The largest control payload that arrives: the receiver's 8112-byte payload limit less the
// event's 4-byte length prefix.
inline constexpr std::size_t kMaxControlPayload = 8108;
// The largest own capability announcement: room is left for the `,"hop_count":15` (15 bytes)
// that forwarders add, so that every forwarded copy still arrives.
inline constexpr std::size_t kMaxAnnouncementBytes = kMaxControlPayload - 15;

// The stream a subprotocol's control packets travel on; grants that pace them carry its id.
constexpr std::uint64_t control_stream_id(std::uint16_t subprotocol) noexcept { return subprotocol; }

// Builds the packet carrying `event` on stream `subprotocol` of the session, creating the stream
// if needed (the session's default reliability, weight 1, window 65536, epoch 0): refreshes the
// stream's activity, takes its next sequence number, seals with a pooled builder. `place`: where a
// sender that keeps a window of its own on this traffic charged it (transport/send_loss).
Bytes build_control_packet(transport::KivSession& session, std::uint16_t subprotocol, const Bytes& event,
                           transport::CreditPlace place = {});
// The same packet without events: a probe of such a window.
Bytes build_control_probe(transport::KivSession& session, std::uint16_t subprotocol, transport::CreditPlace place);

// Sends `message` to the peer `destination` (direct or routed: to the address in its entry) from
// a task of its own, so the receive task never waits on the socket. An absent or partitioned
// peer gets nothing; send errors are ignored. Does nothing outside a runtime of the library.
void spawn_control_send(const DispatchCtx& ctx, std::uint64_t destination, std::uint16_t subprotocol, Bytes message);

}  // namespace kiv::mesh
