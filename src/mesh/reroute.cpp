#include "mesh/reroute.hpp"

#include <vector>

#include "mesh/alternate.hpp"
#include "transport/failure_detector.hpp"
#include "transport/routing_table.hpp"

namespace kiv::mesh {

ReroutePolicy::ReroutePolicy(std::shared_ptr<transport::RoutingTable> routes, std::shared_ptr<PeerAddrs> peer_addrs)
    : routes_(std::move(routes)), peer_addrs_(std::move(peer_addrs)) {}

void ReroutePolicy::on_failure(std::uint64_t failed) {
    const auto failed_addr = peer_addrs_->get(failed);
    if (!failed_addr) return;

    // Destinations routed through the failed address, active or not; its own direct route too.
    std::vector<std::uint64_t> moved;
    for (const auto& [dest, route] : routes_->snapshot()) {
        if (route.next_hop == *failed_addr) moved.push_back(dest);
    }

    if (moved.empty()) return;

    // A peer declared failed earlier keeps its table entries until it is forgotten, and is no
    // better a next hop than the one failing now.
    std::vector<std::uint64_t> dead;
    if (auto detector = detector_.lock()) dead = detector->failed_nodes();
    dead.push_back(failed);
    const AlternateFinder finder(std::move(dead), graph_.get(), *peer_addrs_);
    for (const std::uint64_t dest : moved) {
        std::optional<SocketAddr> alternate;
        // The route may have been changed since the snapshot: a usable new next hop stands.
        if (auto now = routes_->lookup(dest); now && *now != *failed_addr) {
            alternate = now;
        } else {
            alternate = finder.find(dest);
        }
        if (!alternate) continue;
        saved_.try_insert(dest, failed);  // the first failure that moved it is the one recorded
        routes_->add_route(dest, *alternate);
    }
}

void ReroutePolicy::on_recovery(std::uint64_t recovered) {
    const auto addr = peer_addrs_->get(recovered);
    if (!addr) return;
    std::vector<std::uint64_t> restore;
    saved_.for_each([&](std::uint64_t dest, std::uint64_t node) {
        if (node == recovered) restore.push_back(dest);
    });
    for (const std::uint64_t dest : restore) {
        routes_->add_route(dest, *addr);
        saved_.erase(dest);
    }
}

}  // namespace kiv::mesh
