// Datagrams through the direct-packet parser, and payloads through the event frame reader.
#include <cstdint>
#include <cstdlib>

#include "transport/address.hpp"
#include "transport/packet.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::transport;
    static const SocketAddr source = *SocketAddr::parse("127.0.0.1:9000");
    const kiv::Bytes datagram = kiv::Bytes::copy_from(data, size);

    if (auto packet = ParsedPacket::parse(datagram, source)) {
        (void)packet->payload_len_consistent();
        const auto events = EventFrame::read_events(packet->payload, packet->header.event_count());
        if (events.size() > packet->header.event_count()) std::abort();
    }
    // The same bytes as a decrypted payload with the largest count a header may give.
    const auto events = EventFrame::read_events(datagram, MAX_EVENTS_PER_PACKET);
    std::size_t total = 0;
    for (std::size_t i = 0; i < events.size(); ++i) total += events.view(i).size();
    if (total > size) std::abort();
    return 0;
}
