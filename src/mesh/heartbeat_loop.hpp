#pragma once
// The node's periodic liveness and maintenance pass: heartbeats and one pingwave to every direct
// peer, route and proximity ageing, stream trimming, the failure check, forgetting peers that
// stayed failed and silent for a long time (with their memberships), and failing migrations that
// stopped making progress. The loop holds shared members and copied settings only, so it works
// without the node.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "identity/capability/proximity.hpp"
#include "mesh/config.hpp"
#include "mesh/node_state.hpp"
#include "mesh/peer.hpp"
#include "mesh/routed_peers.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace kiv::capability {
class CapabilityIndex;
}

namespace kiv::transport {
class KivSocket;
class RoutingTable;
class FailureDetector;
}  // namespace kiv::transport

namespace kiv::mesh {

class MeshNode;
class SubscriberRoster;
class MigrationPort;

struct HeartbeatLoop {
    // Settings copied and members shared from the node when the loop is spawned.
    explicit HeartbeatLoop(const MeshNode& node);

    Duration interval;                  // 0 is taken as 1 s: a zero period would flood every peer
    std::uint64_t route_age_ns;         // 3 x session_timeout, saturating
    std::uint64_t long_failure_ns;      // 30 x session_timeout, saturating
    Duration stream_idle_timeout;
    std::uint64_t max_streams_per_session;

    std::shared_ptr<capability::ProximityGraph> proximity;
    std::shared_ptr<PeerMap> peers;
    std::shared_ptr<AddrSet> partitioned;
    std::shared_ptr<transport::KivSocket> socket;
    std::shared_ptr<transport::RoutingTable> routes;
    std::shared_ptr<transport::FailureDetector> failure_detector;
    std::shared_ptr<AddrToPeer> addr_to_peer;
    std::shared_ptr<PeerAddrs> peer_addrs;
    std::shared_ptr<SubscriberRoster> roster;
    std::shared_ptr<PeerSubnets> peer_subnets;
    std::shared_ptr<PeerEntities> peer_entities;
    std::shared_ptr<capability::CapabilityIndex> capability_index;  // a forgotten peer's entry set aside goes
    std::shared_ptr<RoutedPeers> routed_peers;
    std::shared_ptr<MigrationPort> migration;
    std::shared_ptr<GivenUpCounters> given_up;  // steps of a tick that threw
};

// The clocks one tick works against (monotonic for ages and silence, wall clock for session idle).
struct TickClock {
    std::chrono::steady_clock::time_point mono;
    std::uint64_t unix_ns = 0;  // 0: the wall clock reads before the epoch
    static TickClock now();
};

// One maintenance pass, in order: pingwave, heartbeats and pingwaves, route ageing, proximity
// ageing, stream trimming, failure check (callbacks after every lock is released), long-failure
// removal (the peer's tables, its channel memberships, subnet, entity and capability entry set
// aside), forgetting routed peers idle past the long-failure limit, and stalled migrations. A step
// that throws is given up and counted (`given_up->tick_steps`); the steps after it still run.
rt::Task<void> heartbeat_tick(const HeartbeatLoop& loop, TickClock now);

// The long-failure step of a tick: peers still failed whose session has been idle past the
// long-failure limit are forgotten with everything the node keeps of them. Once it decides to
// forget one it allocates nothing, so a peer is forgotten whole; a throw before that (out of
// memory) leaves the peer to a later tick.
void forget_long_failed(const HeartbeatLoop& loop, TickClock now);

// One tick at a time, each an interval after the last one ended, until `flag` is set or `notify`
// fires. A round that throws outside a tick's own steps (its wait, the tick's frame) is given up
// and counted (`given_up->loop_rounds`), and the loop goes on. `tick` is heartbeat_tick; tests
// give one that fails.
using Tick = std::function<rt::Task<void>(const HeartbeatLoop&, TickClock)>;
rt::Task<void> run_heartbeat_loop(HeartbeatLoop loop, std::shared_ptr<std::atomic<bool>> flag,
                                  std::shared_ptr<rt::LatchedNotify> notify, Tick tick = heartbeat_tick);

}  // namespace kiv::mesh
