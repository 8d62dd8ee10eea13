#pragma once
// The initiator side of a routed handshake, which the node itself never starts: Noise message 1
// carrying the initiator's node id (8 bytes LE) wrapped in an "RT" header, and the completion from
// the routed reply. Every field can be bent to build the bad cases.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mesh/peer.hpp"
#include "transport/handshake.hpp"

namespace kiv::test {

struct RoutedInitiatorOptions {
    std::uint64_t initiator_id = 0;
    std::uint64_t responder_id = 0;
    mesh::StaticKey responder_public{};
    std::array<std::uint8_t, 32> psk{};
    std::optional<std::vector<std::uint8_t>> payload;  // default: initiator_id, 8 bytes LE
    std::optional<std::uint32_t> source;               // default: low 32 bits of initiator_id
    std::optional<std::uint64_t> prologue_responder;   // default: responder_id
};

class RoutedInitiator {
public:
    static std::expected<RoutedInitiator, std::string> create(const RoutedInitiatorOptions& options);

    // The routed datagram carrying message 1, addressed to the responder.
    const std::vector<std::uint8_t>& first_datagram() const { return datagram_; }
    // Reads the responder's routed reply (header checked) and returns the session keys.
    std::expected<transport::SessionKeys, std::string> finish(std::span<const std::uint8_t> reply) &&;

private:
    RoutedInitiator(transport::NoiseHandshake hs, std::vector<std::uint8_t> d, std::uint64_t initiator,
                    std::uint64_t responder)
        : hs_(std::move(hs)), datagram_(std::move(d)), initiator_(initiator), responder_(responder) {}

    transport::NoiseHandshake hs_;
    std::vector<std::uint8_t> datagram_;
    std::uint64_t initiator_;
    std::uint64_t responder_;
};

// A data packet of `keys`' session carrying `events` on `stream_id`, wrapped for `destination`.
std::vector<std::uint8_t> routed_data_packet(const transport::SessionKeys& keys, std::uint32_t source,
                                             std::uint64_t destination, std::uint64_t stream_id,
                                             std::span<const std::string> events);

}  // namespace kiv::test
