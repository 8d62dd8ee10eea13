#include "transport/routing_table.hpp"

#include <netinet/in.h>

#include <tuple>

#include "util/clock.hpp"

namespace kiv::transport {

namespace {

// Nanoseconds since `updated`; 0 for a time ahead of `now`.
std::uint64_t age_ns(std::chrono::steady_clock::time_point updated, std::chrono::steady_clock::time_point now) {
    if (updated >= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::nanoseconds(now - updated).count());
}

}  // namespace

void RoutingTable::add_route_at(std::uint64_t dest, const SocketAddr& next_hop, Clock::time_point now) {
    routes_.insert(dest, RouteEntry{next_hop, 1, true, now});
}

void RoutingTable::add_route_with_metric_at(std::uint64_t dest, const SocketAddr& next_hop, std::uint16_t metric,
                                            Clock::time_point now) {
    if (routes_.size() >= MAX_LEARNED_ROUTES && !routes_.contains(dest)) return;
    bool inserted = false;
    routes_.with_or_emplace(
        dest,
        [&](RouteEntry& e) {
            if (inserted) return;
            if (e.metric > metric) {
                e.next_hop = next_hop;
                e.metric = metric;
                e.active = true;
                e.updated = now;
            } else if (e.next_hop == next_hop) {
                // Only the route's own next hop confirms it. Adverts through another neighbour
                // would keep alive a route that nobody on it vouches for (one spoofed advert
                // could black-hole a destination for good).
                e.updated = now;
            }
        },
        [&] {
            inserted = true;
            return std::make_tuple(RouteEntry{next_hop, metric, true, now});
        });
}

std::optional<SocketAddr> RoutingTable::lookup(std::uint64_t dest) const {
    // Without an age limit the clock is not needed.
    if (max_route_age() == NO_AGE_LIMIT) {
        std::optional<SocketAddr> out;
        routes_.read(dest, [&](const RouteEntry& e) {
            if (e.active) out = e.next_hop;
        });
        return out;
    }
    // Ages are compared at second scale: the tick-resolution clock is exact enough (a route stays
    // usable at most one tick longer) and far cheaper on this hot path.
    return lookup_at(dest, kiv::clock::coarse_steady_now());
}

std::optional<SocketAddr> RoutingTable::lookup_at(std::uint64_t dest, Clock::time_point now) const {
    const std::uint64_t limit = max_route_age();
    std::optional<SocketAddr> out;
    routes_.read(dest, [&](const RouteEntry& e) {
        if (e.active && age_ns(e.updated, now) <= limit) out = e.next_hop;
    });
    return out;
}

bool RoutingTable::remove_if_next_hop(std::uint64_t dest, const SocketAddr& next_hop) {
    // Exact: for IPv6 the flow information must match too, so a route that a later registration
    // pointed at a look-alike address is not taken for this one.
    return routes_.erase_key_if(dest, [&](const RouteEntry& e) {
        if (!(e.next_hop == next_hop)) return false;
        if (!next_hop.is_v6()) return true;
        return reinterpret_cast<const sockaddr_in6*>(e.next_hop.data())->sin6_flowinfo ==
               reinterpret_cast<const sockaddr_in6*>(next_hop.data())->sin6_flowinfo;
    });
}

std::vector<std::pair<std::uint64_t, RouteEntry>> RoutingTable::snapshot() const {
    std::vector<std::pair<std::uint64_t, RouteEntry>> out;
    routes_.for_each([&](const std::uint64_t& d, const RouteEntry& e) { out.emplace_back(d, e); });
    return out;
}

std::size_t RoutingTable::remove_older_than_at(std::uint64_t max_age_ns, Clock::time_point now) {
    return routes_.erase_if([&](const std::uint64_t&, const RouteEntry& e) { return age_ns(e.updated, now) > max_age_ns; });
}

}  // namespace kiv::transport
