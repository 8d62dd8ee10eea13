// Pingwaves from neighbours: the input is a run of records, each a neighbour number byte and
// 72 datagram bytes, fed to one proximity graph as they would arrive.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "identity/capability/proximity.hpp"
#include "identity/capability/socket_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::capability;
    // A datagram of any other length is not a pingwave.
    if (size != Pingwave::kSize && Pingwave::from_bytes(std::span<const std::uint8_t>(data, size))) std::abort();

    ProximityId local{};
    local[0] = 1;
    ProximityGraph graph(local, ProximityConfig{});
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
    }
    (void)graph.node_count();
    (void)graph.edge_count();
    return 0;
}
