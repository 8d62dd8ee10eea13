#pragma once
// What the receive loop owns for its whole life: shared references to the node members that
// packet handling reads or writes, copies of the settings it needs, and the room its decrypted
// payloads are written to. Built once by start; local processing and routed handshakes read the
// same bundle.
#include <cstdint>
#include <memory>

#include "identity/capability/index.hpp"
#include "identity/capability/proximity.hpp"
#include "identity/entity.hpp"
#include "identity/subnet.hpp"
#include "identity/token_cache.hpp"
#include "mesh/config.hpp"
#include "mesh/held_datagrams.hpp"
#include "mesh/grant_outbox.hpp"
#include "mesh/inbound.hpp"
#include "mesh/migration_port.hpp"
#include "mesh/node_state.hpp"
#include "mesh/peer.hpp"
#include "mesh/receive_limits.hpp"
#include "mesh/routed_peers.hpp"
#include "transport/handshake.hpp"
#include "transport/stream_epochs.hpp"
#include "util/byte_arena.hpp"

namespace kiv::transport {
class KivSocket;
class RoutingTable;
class FailureDetector;
}  // namespace kiv::transport

namespace kiv::mesh {

class SubscriberRoster;
class ChannelConfigRegistry;
class AuthGuard;
class MeshNode;

struct DispatchCtx {
    // Copies every member and setting from the node (the node is not referenced afterwards).
    explicit DispatchCtx(const MeshNode& node);

    std::uint64_t node_id;
    identity::EntityId entity_id;  // the root a presented permission token must trace back to
    std::shared_ptr<transport::KivSocket> socket;
    std::shared_ptr<PeerMap> peers;
    std::shared_ptr<AddrToPeer> addr_to_peer;
    std::shared_ptr<PeerAddrs> peer_addrs;
    std::shared_ptr<PendingHandshakes> pending_handshakes;
    std::shared_ptr<SocketHandover> handover;
    std::shared_ptr<HeldDatagrams> held;  // taken in before the socket is read
    std::shared_ptr<AddrSet> partitioned;
    std::shared_ptr<transport::RoutingTable> routes;
    std::shared_ptr<transport::FailureDetector> failure_detector;
    std::shared_ptr<capability::ProximityGraph> proximity;
    std::shared_ptr<InboundMap> inbound;
    std::shared_ptr<GrantOutbox> grants;
    std::shared_ptr<MigrationPort> migration;
    std::shared_ptr<SubscriberRoster> roster;
    std::shared_ptr<AuthGuard> auth_guard;
    std::shared_ptr<PendingMemberships> pending_membership;
    std::shared_ptr<SubscribeFailures> subscribe_failures;
    std::shared_ptr<ChannelConfigRegistry> channel_configs;
    std::shared_ptr<identity::TokenCache> token_cache;
    std::shared_ptr<capability::CapabilityIndex> capability_index;
    std::shared_ptr<AnnouncementSeen> announcement_seen;
    std::shared_ptr<const identity::SubnetPolicy> subnet_policy;
    std::shared_ptr<PeerSubnets> peer_subnets;
    std::shared_ptr<PeerEntities> peer_entities;
    std::shared_ptr<transport::StreamEpochs> stream_epochs;
    std::shared_ptr<RefusalCounters> refusals;
    std::shared_ptr<GivenUpCounters> given_up;
    std::shared_ptr<RoutedPeers> routed_peers;
    std::shared_ptr<ReceiveLimits> limits;  // fresh for each receive loop; used by it alone

    Duration session_timeout;
    Duration handshake_timeout;
    Duration subscribe_failure_window;
    Duration subscribe_block_duration;
    std::uint64_t max_channels_per_peer;
    std::uint64_t packet_pool_size;
    std::uint16_t num_shards;
    std::uint16_t subscribe_failure_threshold;
    bool default_reliable;
    bool require_signed_capabilities;
    identity::SubnetId local_subnet;
    Psk psk;  // wipes itself
    transport::StaticKeypair static_keypair;  // its secret half wipes itself

    // Decrypted payloads, written by the receive task only. Their events live on as slices until
    // hosts have polled them; a chunk is written again once they are gone, and a few chunks are
    // kept while hosts lag behind.
    ByteArena plaintext{64 * 1024, 8};
};

}  // namespace kiv::mesh
