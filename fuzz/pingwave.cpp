// Pingwaves from neighbours: the input is a run of records, each a neighbour number byte and
// 72 datagram bytes, fed to one proximity graph as they would arrive.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "identity/capability/proximity.hpp"
#include "identity/capability/socket_address.hpp"
#include "util/clock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::capability;
    // A datagram of any other length is not a pingwave.
    if (size != Pingwave::kSize && Pingwave::from_bytes(std::span<const std::uint8_t>(data, size))) std::abort();

    ProximityId local{};
    local[0] = 1;
    ProximityGraph graph(local, ProximityConfig{});
    // A graph with tiny caps, so that eviction (and the edge index it relies on) is exercised too.
    ProximityConfig tiny;
    tiny.max_nodes = 3;
    tiny.max_edges = 4;
    tiny.max_seen = 5;
    ProximityGraph small(local, tiny);
    constexpr std::size_t kRecord = 1 + Pingwave::kSize;
    for (std::size_t off = 0; off + kRecord <= size; off += kRecord) {
        ProximityId from{};
        from[0] = static_cast<std::uint8_t>(data[off] % 4 + 2);
        const auto via = SocketAddress::v4({127, 0, 0, from[0]}, 9000);
        auto p = Pingwave::from_bytes(std::span<const std::uint8_t>(data + off + 1, Pingwave::kSize));
        if (!p) continue;
        if (p->to_bytes() != Pingwave::from_bytes(p->to_bytes())->to_bytes()) std::abort();
        if (auto fwd = graph.on_pingwave_from(*p, from, via)) {
            if (fwd->ttl + 1 != p->ttl) std::abort();
        }
        std::optional<ProximityId> evicted;
        (void)small.on_pingwave_from(*p, from, via, &evicted);
        if (evicted && small.node(*evicted)) std::abort();
        if (small.node_count() > tiny.max_nodes || small.edge_count() > tiny.max_edges ||
            small.seen_count() > tiny.max_seen)
            std::abort();
    }
    (void)graph.node_count();
    (void)graph.edge_count();
    // Removing every node takes every edge that touches one.
    (void)small.remove_nodes_seen_before(kiv::clock::mono_ns() + 1);
    for (const auto& e : small.edges()) {
        if (small.node(e.from) || small.node(e.to)) std::abort();
    }
    return 0;
}
