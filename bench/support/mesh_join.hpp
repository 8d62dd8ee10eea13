#pragma once
// Shared by the mesh benchmark programs: two nodes joined (b accepting a, which connects to
// `b_addr`: b itself, or a relay in front of it) and both started. A failed join ends the program.
#include <cstdio>
#include <cstdlib>

#include "mesh/node.hpp"
#include "runtime/runtime.hpp"

namespace kiv::bench {

inline void join_and_start(rt::Runtime& rt, mesh::MeshNode& a, mesh::MeshNode& b, const transport::SocketAddr& b_addr) {
    auto accepted = rt.spawn(b.accept(a.node_id));
    if (!rt.block_on(a.connect(b_addr, b.static_public_key(), b.node_id)) || !rt.block_on(accepted.join())) {
        std::fprintf(stderr, "join failed\n");
        std::exit(1);
    }
    rt.block_on([](mesh::MeshNode& x, mesh::MeshNode& y) -> rt::Task<void> {
        x.start();
        y.start();
        co_return;
    }(a, b));
}

inline void join_and_start(rt::Runtime& rt, mesh::MeshNode& a, mesh::MeshNode& b) {
    join_and_start(rt, a, b, b.local_addr());
}

}  // namespace kiv::bench
