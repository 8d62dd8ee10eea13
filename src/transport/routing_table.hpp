#pragma once
// Next hops towards other nodes: destination node id -> (next-hop address, metric, active, time of
// the last add or confirmation). A lookup ignores routes older than the table's maximum age.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "transport/address.hpp"
#include "util/keyed_id_hash.hpp"
#include "util/rw_spin_lock.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {

struct RouteEntry {
    SocketAddr next_hop;
    std::uint16_t metric = 1;
    bool active = true;
    std::chrono::steady_clock::time_point updated;
};

class RoutingTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t NO_AGE_LIMIT = std::numeric_limits<std::uint64_t>::max();
    // Adverts from ever new origins cost nothing to forge: past this many routes, a destination
    // not in the table yet is not learned from one (routes added outright still are).
    static constexpr std::size_t MAX_LEARNED_ROUTES = 65'536;

    explicit RoutingTable(std::uint64_t local_id) noexcept : local_id_(local_id) {}
    RoutingTable(const RoutingTable&) = delete;
    RoutingTable& operator=(const RoutingTable&) = delete;

    // Inserts or overwrites the route to `dest`: metric 1, active, updated now.
    void add_route(std::uint64_t dest, const SocketAddr& next_hop) { add_route_at(dest, next_hop, Clock::now()); }
    void add_route_at(std::uint64_t dest, const SocketAddr& next_hop, Clock::time_point now);

    // Inserts a route (while the table holds fewer than MAX_LEARNED_ROUTES); an existing one takes
    // the new next hop only for a smaller metric, and is refreshed (updated = now) then or when the
    // advert comes through its own next hop.
    void add_route_with_metric(std::uint64_t dest, const SocketAddr& next_hop, std::uint16_t metric) {
        add_route_with_metric_at(dest, next_hop, metric, Clock::now());
    }
    void add_route_with_metric_at(std::uint64_t dest, const SocketAddr& next_hop, std::uint16_t metric,
                                  Clock::time_point now);

    // The next hop of an active route whose age is at most the maximum route age (a route updated
    // "in the future" counts as fresh).
    std::optional<SocketAddr> lookup(std::uint64_t dest) const;
    std::optional<SocketAddr> lookup_at(std::uint64_t dest, Clock::time_point now) const;

    // Nanoseconds; NO_AGE_LIMIT (as created) means routes never turn stale for lookup.
    std::uint64_t max_route_age() const noexcept { return max_route_age_.load(std::memory_order_relaxed); }
    void set_max_route_age(std::uint64_t ns) noexcept { max_route_age_.store(ns, std::memory_order_relaxed); }

    // Removes the route to `dest` only if it still leads through `next_hop` (decided under the
    // entry's lock; addresses compared exactly, IPv6 flow information included). True when removed.
    bool remove_if_next_hop(std::uint64_t dest, const SocketAddr& next_hop);
    // Removes the route to `dest` only if it was learned from adverts (metric above 1); true when removed.
    bool remove_learned(std::uint64_t dest) {
        return routes_.erase_key_if(dest, [](const RouteEntry& e) { return e.metric > 1; });
    }
    // Every route, shard by shard.
    std::vector<std::pair<std::uint64_t, RouteEntry>> snapshot() const;
    // Removes routes older than `max_age_ns` (entries dated ahead of now are kept); returns how many.
    std::size_t remove_older_than(std::uint64_t max_age_ns) { return remove_older_than_at(max_age_ns, Clock::now()); }
    std::size_t remove_older_than_at(std::uint64_t max_age_ns, Clock::time_point now);

    std::optional<RouteEntry> route(std::uint64_t dest) const { return routes_.get(dest); }
    std::size_t size() const { return routes_.size(); }
    std::uint64_t local_id() const noexcept { return local_id_; }

private:
    ShardedMap<std::uint64_t, RouteEntry, KeyedIdHash, 16, RwSpinLock, boost::unordered_flat_map> routes_;
    const std::uint64_t local_id_;
    std::atomic<std::uint64_t> max_route_age_{NO_AGE_LIMIT};
};

}  // namespace kiv::transport
