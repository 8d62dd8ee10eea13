#pragma once
// A node's capability set wrapped with its identity, a version, a creation time and a
// lifetime, signed with the node's Ed25519 entity key. The signature covers the JSON form
// without "signature" and "hop_count", so forwarding (which raises hop_count) keeps it valid.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "identity/capability/capability.hpp"
#include "identity/capability/socket_address.hpp"
#include "identity/capability/strict_json.hpp"
#include "identity/entity.hpp"

namespace kiv::capability {

struct CapabilityAnnouncement {
    std::uint64_t node_id = 0;
    identity::EntityId entity_id;
    std::uint64_t version = 0;
    std::uint64_t timestamp_ns = 0;  // wall clock, nanoseconds since the UNIX epoch
    std::uint32_t ttl_secs = 0;
    CapabilitySet capabilities;
    std::optional<identity::Signature> signature;
    std::uint8_t hop_count = 0;      // not signed
    std::optional<SocketAddress> reflex_addr;

    bool operator==(const CapabilityAnnouncement&) const = default;

    // An unsigned announcement stamped with the current wall clock and hop_count 0.
    static CapabilityAnnouncement create(std::uint64_t node_id, const identity::EntityId& entity_id,
                                         std::uint64_t version, std::uint32_t ttl_secs, CapabilitySet capabilities,
                                         std::optional<SocketAddress> reflex_addr = std::nullopt);

    // The compact JSON form; empty only if the writer fails (a text that is not UTF-8).
    std::string to_bytes() const;
    // to_bytes of a copy without signature and with hop_count 0.
    std::string signing_bytes() const;
    // Signs the signing bytes, replacing any signature. A read-only keypair stops the process.
    void sign(const identity::EntityKeypair& keypair);
    // Valid, InvalidPublicKey (entity_id is not a point) or InvalidSignature (also when unsigned).
    std::expected<void, identity::EntityError> verify() const noexcept;
    // The copy a forwarding node sends: hop_count one higher, saturating at 255.
    CapabilityAnnouncement forwarded() const;

    // Reads one JSON text (an object, or an array of the nine values in order).
    static ReadResult<CapabilityAnnouncement> from_bytes(std::string_view json);
    // Reads from a value of a strictly read document.
    static ReadResult<CapabilityAnnouncement> read(StrictDocument::Value v);
};

}  // namespace kiv::capability
