// A handshake that arrives inside a routed packet carries the initiator's claim about itself in
// the payload of Noise message 1. The harness builds a genuine message 1 around arbitrary
// payload bytes and source field (input: 4 bytes source LE, then the payload), so the checks
// after decryption run on anything; registrations are undone at once because no runtime is
// there to send the reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "mesh/node.hpp"
#include "mesh/prologue.hpp"
#include "transport/builder.hpp"
#include "transport/packet.hpp"

namespace {

using namespace kiv;

struct Target {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<mesh::MeshNode> node;
    std::unique_ptr<mesh::DispatchCtx> ctx;
    transport::SocketAddr from = *transport::SocketAddr::parse("127.0.0.1:40001");

    Target() {
        runtime = *rt::Runtime::create("kvfuzz", 1);
        mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
        node = *runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
        ctx = std::make_unique<mesh::DispatchCtx>(*node);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target t;
    if (size < 4 || size > 4 + 1024) return 0;
    const std::uint32_t source = kiv::transport::get_u32(data);
    const std::span<const std::uint8_t> payload(data + 4, size - 4);
    const auto prologue = kiv::mesh::handshake_prologue(source, t.node->node_id);
    auto hs = kiv::transport::NoiseHandshake::initiator_with_prologue(t.ctx->psk.span(), t.node->static_public_key(),
                                                                     prologue);
    if (!hs) return 0;
    auto msg1 = hs->write_message_with_payload(payload);
    if (!msg1) return 0;
    kiv::transport::PacketBuilder builder{kiv::transport::Key()};
    auto packet = kiv::transport::ParsedPacket::parse(builder.build_handshake(*msg1), t.from);
    if (!packet) return 0;
    kiv::mesh::MeshNode::handle_routed_handshake(*packet, source, t.from, *t.ctx);
    return 0;
}
