#pragma once
// Shared by the mesh benchmark programs: nodes made, joined (b accepting a, which connects to
// `b_addr`: b itself, or a relay in front of it) and started. A step that fails ends the program,
// saying which and why.
#include <string>

#include "mesh/node.hpp"
#include "runtime/runtime.hpp"
#include "support/setup.hpp"

namespace kiv::bench {

inline std::shared_ptr<mesh::MeshNode> make_node(rt::Runtime& rt, mesh::MeshNodeConfig config,
                                                 identity::EntityKeypair identity = identity::EntityKeypair::generate()) {
    const std::string step = "mesh node on " + config.bind_addr.to_string();
    return must(rt.block_on(mesh::MeshNode::create(std::move(identity), std::move(config))), step);
}

inline void start(rt::Runtime& rt, mesh::MeshNode& n) {
    rt.block_on([](mesh::MeshNode& x) -> rt::Task<void> {
        x.start();
        co_return;
    }(n));
}

inline void join(rt::Runtime& rt, mesh::MeshNode& a, mesh::MeshNode& b, const transport::SocketAddr& b_addr) {
    auto accepted = rt.spawn(b.accept(a.node_id));
    auto connected = rt.block_on(a.connect(b_addr, b.static_public_key(), b.node_id));
    auto acc = rt.block_on(accepted.join());
    must(std::move(connected), "join: connect to " + b_addr.to_string());
    must(must(std::move(acc), "join: accept task"), "join: accept of " + a.local_addr().to_string());
}

inline void join(rt::Runtime& rt, mesh::MeshNode& a, mesh::MeshNode& b) { join(rt, a, b, b.local_addr()); }

inline void join_and_start(rt::Runtime& rt, mesh::MeshNode& a, mesh::MeshNode& b, const transport::SocketAddr& b_addr) {
    join(rt, a, b, b_addr);
    start(rt, a);
    start(rt, b);
}

inline void join_and_start(rt::Runtime& rt, mesh::MeshNode& a, mesh::MeshNode& b) {
    join_and_start(rt, a, b, b.local_addr());
}

}  // namespace kiv::bench
