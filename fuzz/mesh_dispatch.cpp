// Every datagram that reaches a mesh node's socket goes through dispatch first: pingwaves, direct
// packets and routed packets from anyone. Any bytes must be sorted and acted on (or dropped)
// without a crash; a peer is registered at the source so the session paths run too.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mesh/node.hpp"
#include "transport/session.hpp"

namespace {

using namespace kiv;

struct Target {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<mesh::MeshNode> node;
    std::unique_ptr<mesh::DispatchCtx> ctx;
    transport::SocketAddr source = *transport::SocketAddr::parse("127.0.0.1:40000");

    Target() {
        runtime = *rt::Runtime::create("kvfuzz", 1);
        mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
        node = *runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
        transport::SessionKeys keys;
        keys.session_id = 0x0102030405060708ull;
        auto session = transport::KivSession::create(std::move(keys), source, 4, false);
        node->peers->insert(7, mesh::PeerEntry{source, session, 7, {}});
        node->addr_to_peer->insert(source, 7);
        node->peer_addrs->insert(7, source);
        ctx = std::make_unique<mesh::DispatchCtx>(*node);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target t;
    // Forwards are spawned only from runtime threads; here the sorting and local handling run alone.
    kiv::mesh::MeshNode::dispatch_packet(kiv::Bytes::copy_from(data, size), t.source, *t.ctx);
    return 0;
}
