#pragma once
// Pingwaves (72-byte proximity beacons that peers pass on for a few hops) and the graph a
// node learns from them: which nodes exist around it, how many hops away, through which
// neighbour, with what latency and capability summary, and edges between nodes with
// latency estimates for the mesh's reroute search.
//
// Pingwaves arrive unauthenticated, so everything the graph remembers from them is bounded:
// nodes, edges and duplicate-detection records each have a hard cap past which the least
// recently refreshed entry goes, and each ages out (remove_nodes_seen_before, prune_edges,
// prune_seen, driven by the mesh's heartbeat) at a cost in proportion to what goes.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "identity/capability/capability.hpp"
#include "identity/capability/socket_address.hpp"

namespace kiv::capability {

// A node as pingwaves name it: its node id little-endian in bytes 0 to 7, zeros after
// (as written by this system); all 32 bytes identify the node.
using ProximityId = std::array<std::uint8_t, 32>;
ProximityId proximity_id(std::uint64_t node_id) noexcept;
std::uint64_t node_id_of(const ProximityId& id) noexcept;

// Bytes 64 to 71 of a pingwave.
struct CapabilitySummary {
    bool has_gpu = false;  // any non-zero byte reads as true and is written as 1
    std::uint8_t model_count = 0;
    std::uint8_t memory_class = 0;
    std::uint8_t reserved8 = 0;
    std::uint32_t reserved32 = 0;
    bool operator==(const CapabilitySummary&) const = default;
};

// 0 for at most 1024 MB, then one class per doubling up to 6 (131072 MB), 7 above.
std::uint8_t memory_class(std::uint32_t memory_mb) noexcept;
// The summary a set advertises: primary GPU, model count modulo 256, memory class.
CapabilitySummary summarize(const CapabilitySet& set) noexcept;

struct Pingwave {
    static constexpr std::size_t kSize = 72;
    static constexpr std::uint8_t kMaxKind = 3;

    ProximityId origin{};
    std::uint64_t sequence = 0;
    std::uint8_t ttl = 0;
    std::uint8_t hop_count = 0;
    std::uint64_t sent_at_us = 0;  // UNIX microseconds
    std::uint64_t capability_stamp = 0;
    std::uint32_t capability_version = 0;
    std::uint8_t status = 0;
    std::uint8_t kind = 0;
    CapabilitySummary summary;
    bool operator==(const Pingwave&) const = default;

    // Little-endian wire form.
    std::array<std::uint8_t, kSize> to_bytes() const noexcept;
    // Exactly 72 bytes with a kind of at most 3; anything else is not a pingwave.
    static std::optional<Pingwave> from_bytes(std::span<const std::uint8_t> datagram) noexcept;
    // ttl one lower, hop_count one higher (saturating at 255), all else unchanged.
    Pingwave forward_copy() const noexcept;
};

struct ProximityConfig {
    std::uint8_t pingwave_ttl = 3;
    // Hard caps (at least 1 each) on what forged pingwaves can make the graph hold.
    std::size_t max_nodes = 10'000;  // the node count of the mesh's proximity settings
    std::size_t max_edges = 40'000;  // a few edges per node: the reroute search needs no more
    std::size_t max_seen = 65'536;   // a duplicate arrives within moments; older records are spare
};

// What this node advertises in its own pingwaves; fixed when the graph is built.
struct LocalAdvertisement {
    std::uint64_t capability_stamp = 0;
    std::uint32_t capability_version = 0;
    std::uint64_t status = 0;  // its low byte travels
    std::optional<CapabilitySet> capabilities;
};

struct ProximityNode {
    ProximityId id{};
    std::uint64_t last_seen_ns = 0;  // monotonic
    SocketAddress via;               // neighbour of the fewest-hop pingwave
    std::uint8_t hop_count = 0;      // fewest seen: pingwave hop_count + 1, saturating
    std::uint64_t latency_us = 0;    // of the pingwave that set hop_count
    std::uint64_t last_sequence = 0;
    std::uint32_t capability_version = 0;
    std::uint64_t capability_stamp = 0;
    CapabilitySummary summary;
    std::uint8_t status = 0;
    std::uint8_t kind = 0;
    std::optional<CapabilitySet> cached_capabilities;

    // Takes a later pingwave of this node into account.
    void update_from_pingwave(const Pingwave& p, const SocketAddress& via);
};

struct ProximityEdge {
    ProximityId from{};
    ProximityId to{};
    std::uint64_t latency_us = 0;
    std::uint64_t last_updated_ns = 0;  // monotonic
    float weight = 1.0f;
};

struct ProximityCounters {
    std::uint64_t pingwaves_built = 0;
    std::uint64_t received = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t nodes_discovered = 0;
    std::uint64_t evicted = 0;  // nodes, edges and seen records dropped for a cap
};

class ProximityGraph {
public:
    ProximityGraph(const ProximityId& local_id, ProximityConfig config, LocalAdvertisement local = {});
    ~ProximityGraph();
    ProximityGraph(const ProximityGraph&) = delete;
    ProximityGraph& operator=(const ProximityGraph&) = delete;

    // The pingwave to send now (the same bytes go to every peer).
    Pingwave next_pingwave();
    // Learns from a pingwave that neighbour `from` (reachable at `via`) passed on; returns
    // the copy to forward, or none (own pingwave, repeat, or ttl used up). When the node cap
    // made room for a new origin, `evicted` (if given) is set to the node that went.
    std::optional<Pingwave> on_pingwave_from(const Pingwave& p, const ProximityId& from, const SocketAddress& via,
                                             std::optional<ProximityId>* evicted = nullptr);
    void insert_or_update_edge(const ProximityId& from, const ProximityId& to, std::uint64_t latency_us);
    // Removes edges not updated within max_age (an edge exactly at the cutoff stays).
    void prune_edges(std::chrono::nanoseconds max_age);
    // Forgets duplicate-detection records older than max_age; returns how many.
    std::size_t prune_seen(std::chrono::nanoseconds max_age);
    // Forgets every node last seen before `cutoff_ns` (monotonic), with its edges; returns how many.
    std::size_t remove_nodes_seen_before(std::uint64_t cutoff_ns);
    // Forgets a node and every edge from or to it; false when it was not known.
    bool remove_node(const ProximityId& id);

    // Sets a node's cached capability set (emptied again by a newer capability version).
    bool set_cached_capabilities(const ProximityId& id, CapabilitySet set);

    std::size_t node_count() const;
    std::size_t edge_count() const;
    std::size_t seen_count() const;
    std::optional<ProximityNode> node(const ProximityId& id) const;
    std::vector<ProximityNode> nodes() const;
    std::optional<ProximityEdge> edge(const ProximityId& from, const ProximityId& to) const;
    std::vector<ProximityEdge> edges() const;
    ProximityCounters counters() const noexcept;

    const ProximityId& local_id() const noexcept { return local_id_; }
    const ProximityConfig& config() const noexcept { return config_; }

private:
    struct State;  // the maps, their age orders and the edge index, behind one lock

    ProximityConfig config_;
    ProximityId local_id_;
    LocalAdvertisement local_;
    std::unique_ptr<State> state_;
    std::atomic<std::uint64_t> next_sequence_{1};
    std::atomic<std::uint64_t> pingwaves_built_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> duplicates_{0};
    std::atomic<std::uint64_t> nodes_discovered_{0};
    std::atomic<std::uint64_t> evicted_{0};
};

}  // namespace kiv::capability
