#include "mesh/node.hpp"

#include <fmt/format.h>

#include "mesh/auth_guard.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/reroute.hpp"
#include "mesh/subscriber_roster.hpp"
#include "transport/failure_detector.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

// The time-to-live of the node's own pingwaves.
constexpr std::uint8_t kPingwaveTtl = 3;
// Handed to the failure detector, which keeps it unread.
constexpr Duration kDetectorSecondaryTimeout = std::chrono::seconds(60);
constexpr std::uint32_t kFailureThreshold = 3;
constexpr std::uint32_t kSuspicionThreshold = 2;

}  // namespace

// What create builds before the node is assembled.
struct MeshNode::Parts {
    std::shared_ptr<transport::KivSocket> socket;
    std::shared_ptr<transport::KivRouter> router;
    std::shared_ptr<PeerAddrs> peer_addrs;
    std::shared_ptr<capability::ProximityGraph> proximity;
    std::shared_ptr<ReroutePolicy> reroute;
    std::shared_ptr<SubscriberRoster> roster;
    std::shared_ptr<PeerSubnets> peer_subnets;
    std::shared_ptr<PeerEntities> peer_entities;
    std::shared_ptr<capability::CapabilityIndex> capability_index;
    std::shared_ptr<transport::FailureDetector> failure_detector;
    std::shared_ptr<GivenUpCounters> given_up;
};

rt::Task<AdapterResult<std::shared_ptr<MeshNode>>> MeshNode::create(identity::EntityKeypair identity,
                                                                   MeshNodeConfig config) {
    const std::uint64_t node_id = identity.node_id();
    transport::StaticKeypair keys = transport::StaticKeypair::generate();

    Parts p;
    auto sock = co_await transport::KivSocket::with_config(
        {config.bind_addr, config.recv_buffer_size, config.send_buffer_size});
    if (!sock) co_return std::unexpected(AdapterError::connection(fmt::format("bind failed: {}", sock.error().display())));
    p.socket = std::move(*sock);

    transport::RouterConfig router_config;
    router_config.bind_addr = *transport::SocketAddr::parse("127.0.0.1:0");
    router_config.local_id = node_id;
    router_config.queue_capacity = config.router_queue_capacity;
    router_config.quantum = config.router_quantum;
    auto router = co_await transport::KivRouter::create(router_config);
    if (!router) {
        co_return std::unexpected(
            AdapterError::connection(fmt::format("router bind failed: {}", router.error().display())));
    }
    p.router = std::move(*router);
    const auto& routes = p.router->table();
    routes->set_max_route_age(saturating_nanos(config.session_timeout, 3));

    p.peer_addrs = std::make_shared<PeerAddrs>();
    p.proximity = std::make_shared<capability::ProximityGraph>(capability::proximity_id(node_id),
                                                               capability::ProximityConfig{kPingwaveTtl});
    p.reroute = std::make_shared<ReroutePolicy>(routes, p.peer_addrs);
    p.reroute->attach_proximity(p.proximity);
    p.roster = std::make_shared<SubscriberRoster>();
    p.peer_subnets = std::make_shared<PeerSubnets>();
    p.peer_entities = std::make_shared<PeerEntities>();
    p.capability_index = std::make_shared<capability::CapabilityIndex>();

    transport::FailureDetectorConfig fd;
    fd.timeout = config.session_timeout;
    fd.secondary_timeout = kDetectorSecondaryTimeout;
    fd.failure_threshold = kFailureThreshold;
    fd.suspicion_threshold = kSuspicionThreshold;
    p.failure_detector = transport::FailureDetector::with_config(fd);
    p.reroute->attach_failure_detector(p.failure_detector);
    p.given_up = std::make_shared<GivenUpCounters>();
    p.failure_detector->set_on_failure(std::make_shared<const std::function<void(std::uint64_t)>>(
        make_failure_callback(p.reroute, p.capability_index, p.failure_detector, p.given_up)));
    p.failure_detector->set_on_recovery(std::make_shared<const std::function<void(std::uint64_t)>>(
        make_recovery_callback(p.reroute, p.capability_index, p.failure_detector, p.given_up)));

    co_return std::shared_ptr<MeshNode>(
        new MeshNode(std::move(identity), std::move(config), std::move(keys), std::move(p)));
}

MeshNode::MeshNode(identity::EntityKeypair id, MeshNodeConfig cfg, transport::StaticKeypair keys, Parts p)
    : identity(std::move(id)),
      config(std::move(cfg)),
      socket(std::move(p.socket)),
      peers(std::make_shared<PeerMap>()),
      addr_to_peer(std::make_shared<AddrToPeer>()),
      router(std::move(p.router)),
      failure_detector(std::move(p.failure_detector)),
      inbound(std::make_shared<InboundMap>(config.inbound_cap_bytes, config.num_shards)),
      migration(std::make_shared<MigrationPort>()),
      pending_handshakes(std::make_shared<PendingHandshakes>()),
      handover(std::make_shared<SocketHandover>()),
      held(std::make_shared<HeldDatagrams>()),
      proximity(std::move(p.proximity)),
      reroute(std::move(p.reroute)),
      peer_addrs(std::move(p.peer_addrs)),
      partitioned(std::make_shared<AddrSet>()),
      roster(std::move(p.roster)),
      pending_membership(std::make_shared<PendingMemberships>()),
      capability_index(std::move(p.capability_index)),
      announcement_seen(std::make_shared<AnnouncementSeen>()),
      last_broadcast(std::make_shared<LastBroadcast>()),
      local_announcement(std::make_shared<SwapSlot<const capability::CapabilityAnnouncement>>()),
      announcement_version(std::make_shared<std::atomic<std::uint64_t>>(clock::unix_us())),
      stream_epochs(std::make_shared<transport::StreamEpochs>()),
      subnet_policy(config.subnet_policy),
      peer_subnets(std::move(p.peer_subnets)),
      peer_entities(std::move(p.peer_entities)),
      auth_guard(std::make_shared<AuthGuard>()),
      subscribe_failures(std::make_shared<SubscribeFailures>()),
      refusals(std::make_shared<RefusalCounters>()),
      given_up(std::move(p.given_up)),
      routed_peers(std::make_shared<RoutedPeers>()),
      tasks(std::make_shared<TaskList>()),
      shutdown_flag(std::make_shared<std::atomic<bool>>(false)),
      shutdown_notify(std::make_shared<rt::LatchedNotify>()),
      static_keypair(std::move(keys)),
      node_id(identity.node_id()),
      local_subnet(config.subnet) {
    migration->wire(node_id, socket, peers, partitioned, shutdown_notify, given_up);
    grants = std::make_shared<GrantOutbox>(GrantRoute{socket, partitioned, addr_to_peer, peers, rt::Runtime::current()});
}

MeshNode::~MeshNode() {
    shutdown_flag->store(true, std::memory_order_seq_cst);
    shutdown_notify->fire();
    router->stop();
    migration->stop();
    grants->stop();
    // Shared members go in declaration order; a task still holding one keeps it alive.
    socket.reset();
    peers.reset();
    addr_to_peer.reset();
    router.reset();
    failure_detector.reset();
    inbound.reset();
    grants.reset();
    migration.reset();
    pending_handshakes.reset();
    handover.reset();
    held.reset();
    proximity.reset();
    reroute.reset();
    peer_addrs.reset();
    partitioned.reset();
    roster.reset();
    channel_configs.reset();
    pending_membership.reset();
    capability_index.reset();
    announcement_seen.reset();
    last_broadcast.reset();
    local_announcement.reset();
    announcement_version.reset();
    stream_epochs.reset();
    subnet_policy.reset();
    peer_subnets.reset();
    peer_entities.reset();
    token_cache.reset();
    auth_guard.reset();
    subscribe_failures.reset();
    refusals.reset();
    given_up.reset();
    routed_peers.reset();
    tasks.reset();
    shutdown_flag.reset();
    shutdown_notify.reset();
}

SocketAddr MeshNode::local_addr() const noexcept { return socket->local_addr(); }

std::function<void(std::uint64_t)> MeshNode::make_failure_callback(
    std::shared_ptr<ReroutePolicy> reroute, std::shared_ptr<capability::CapabilityIndex> capability_index,
    std::weak_ptr<transport::FailureDetector> detector, std::shared_ptr<GivenUpCounters> given_up) {
    // Sessions, peer tables, roster entries, subnets, entities, guard pairs and subscribe-failure
    // records stay: a peer that recovers is a member again as it was (publish skips it while it
    // is failed), and the heartbeat loop forgets long-failed peers with all of that later. Its
    // capability entry leaves discovery but is kept for its recovery: a peer declared failed only
    // because its heartbeats came late (a busy machine) announces nothing again by itself.
    // Rerouting allocates and may throw. Thrown, it is counted and given up, and the capability step
    // runs all the same; the throw goes no further, since this runs inside the detector's report of
    // every peer failed in its pass, on the heartbeat task.
    if (!given_up) given_up = std::make_shared<GivenUpCounters>();
    return [reroute = std::move(reroute), capability_index = std::move(capability_index),
            detector = std::move(detector), given_up = std::move(given_up)](std::uint64_t node) noexcept {
        give_up_if_thrown(given_up->failures, [&] { reroute->on_failure(node); });
        // Asked under the lock the recovery's question is asked under: a heartbeat that arrived
        // since the detector's pass has run (or waits to run) the recovery, and the entry stays.
        capability_index->set_aside(node, [&] {
            const auto d = detector.lock();
            return !d || d->is_failed(node);
        });
    };
}

std::function<void(std::uint64_t)> MeshNode::make_recovery_callback(
    std::shared_ptr<ReroutePolicy> reroute, std::shared_ptr<capability::CapabilityIndex> capability_index,
    std::weak_ptr<transport::FailureDetector> detector, std::shared_ptr<GivenUpCounters> given_up) {
    // As the failure callback; this one runs inside a heartbeat's dispatch, on the receive task.
    if (!given_up) given_up = std::make_shared<GivenUpCounters>();
    return [reroute = std::move(reroute), capability_index = std::move(capability_index),
            detector = std::move(detector), given_up = std::move(given_up)](std::uint64_t node) noexcept {
        give_up_if_thrown(given_up->recoveries, [&] { reroute->on_recovery(node); });
        // A recovery handled late, after the peer failed again, leaves the entry aside.
        capability_index->bring_back(node, [&] {
            const auto d = detector.lock();
            return !d || !d->is_failed(node);
        });
    };
}

}  // namespace kiv::mesh
