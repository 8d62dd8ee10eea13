/*
 * Builds the receive loop's bundle from a node. Shared state is copied as pointers, so changes
 * made through the node's tables are visible to packet handling and the objects outlive the node
 * if the loop does. Settings are copied as values, so they stay as they were at construction.
 */
#include "mesh/dispatch_ctx.hpp"

#include "mesh/node.hpp"
#include "transport/router.hpp"

namespace kiv::mesh {

// The node must already hold its router, which is dereferenced here to get the routing table.
// Pointers are copied as they are at this moment: one the node sets or replaces later does not
// reach this bundle. Members are initialized in the order the struct declares them, whatever the
// order here, so a new one belongs at the same place in both.
DispatchCtx::DispatchCtx(const MeshNode& node)
    : node_id(node.node_id),
      entity_id(node.entity_id()),
      socket(node.socket),
      peers(node.peers),
      addr_to_peer(node.addr_to_peer),
      peer_addrs(node.peer_addrs),
      pending_handshakes(node.pending_handshakes),
      handover(node.handover),
      held(node.held),
      partitioned(node.partitioned),
      routes(node.router->table()),
      failure_detector(node.failure_detector),
      proximity(node.proximity),
      inbound(node.inbound),
      grants(node.grants),
      migration(node.migration),
      roster(node.roster),
      auth_guard(node.auth_guard),
      pending_membership(node.pending_membership),
      subscribe_failures(node.subscribe_failures),
      channel_configs(node.channel_configs),
      token_cache(node.token_cache),
      capability_index(node.capability_index),
      announcement_seen(node.announcement_seen),
      subnet_policy(node.subnet_policy),
      peer_subnets(node.peer_subnets),
      peer_entities(node.peer_entities),
      stream_epochs(node.stream_epochs),
      refusals(node.refusals),
      given_up(node.given_up),
      routed_peers(node.routed_peers),
      limits(std::make_shared<ReceiveLimits>()),
      session_timeout(node.config.session_timeout),
      handshake_timeout(node.config.handshake_timeout),
      subscribe_failure_window(node.config.subscribe_failure_window),
      subscribe_block_duration(node.config.subscribe_block_duration),
      max_channels_per_peer(node.config.max_channels_per_peer),
      packet_pool_size(node.config.packet_pool_size),
      num_shards(node.config.num_shards),
      subscribe_failure_threshold(node.config.subscribe_failure_threshold),
      default_reliable(node.config.default_reliable),
      require_signed_capabilities(node.config.require_signed_capabilities),
      local_subnet(node.local_subnet),
      psk(node.config.psk),
      static_keypair(node.static_keypair) {}

}  // namespace kiv::mesh
