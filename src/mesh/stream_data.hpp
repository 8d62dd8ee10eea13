#pragma once
// A decrypted packet of stream data, entered on its stream and queued for the host: the stream's
// reliability verdict (the sequence number kept), and the packet in its shard's queue with what its
// taking returns to the sender (a packet without events, a sender's probe, too, so that its grant
// covers what the sender charged before it).
#include <cstdint>
#include <memory>

#include "mesh/inbound.hpp"
#include "transport/packet.hpp"
#include "util/bytes.hpp"

namespace kiv::transport {
class KivSession;
}

namespace kiv::mesh {

// `plain` is the packet's plaintext; `queue` the shard's queue it was decrypted into, or null when
// that queue or the node holds all it may (its events are then dropped and counted).
void accept_stream_data(const transport::PacketHeader& header, Bytes plain, InboundQueue* queue,
                        const std::shared_ptr<transport::KivSession>& session, std::uint16_t shard);

}  // namespace kiv::mesh
