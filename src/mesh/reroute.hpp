#pragma once
// Rerouting around a failed peer: every route whose next hop is the failed peer's address is
// pointed at another next hop (never at a peer the failure detector declares failed), and
// remembered with the node whose failure first moved it; when that node recovers, the routes are
// pointed at it again.
#include <cstdint>
#include <memory>

#include "identity/capability/proximity.hpp"
#include "mesh/peer.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {
class FailureDetector;
class RoutingTable;
}

namespace kiv::mesh {

class ReroutePolicy {
public:
    ReroutePolicy(std::shared_ptr<transport::RoutingTable> routes, std::shared_ptr<PeerAddrs> peer_addrs);
    ReroutePolicy(const ReroutePolicy&) = delete;
    ReroutePolicy& operator=(const ReroutePolicy&) = delete;

    // Once, before the policy is shared.
    void attach_proximity(std::shared_ptr<capability::ProximityGraph> graph) { graph_ = std::move(graph); }
    // Once, before the policy is shared: the detector that says which other peers are failed now.
    // Held weakly, as the detector's callbacks hold the policy. Without one only the peer failing
    // now is avoided.
    void attach_failure_detector(std::weak_ptr<const transport::FailureDetector> detector) {
        detector_ = std::move(detector);
    }

    void on_failure(std::uint64_t failed);
    void on_recovery(std::uint64_t recovered);

    // Destination -> the node whose failure first moved its route.
    const ShardedMap<std::uint64_t, std::uint64_t>& saved_routes() const noexcept { return saved_; }

private:
    std::shared_ptr<transport::RoutingTable> routes_;
    std::shared_ptr<PeerAddrs> peer_addrs_;
    ShardedMap<std::uint64_t, std::uint64_t> saved_;
    std::shared_ptr<capability::ProximityGraph> graph_;
    std::weak_ptr<const transport::FailureDetector> detector_;
};

}  // namespace kiv::mesh
