// Capability announcements arrive from any peer and are passed on by relays: any bytes must be
// read, checked and indexed (or dropped) without a crash. The text is offered twice, from no
// peer and from the node it names, so that direct announcements get past the origin rule.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "mesh/capability_inbound.hpp"
#include "mesh/node.hpp"

namespace {

using namespace kiv;

struct Target {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<mesh::MeshNode> node;
    std::unique_ptr<mesh::DispatchCtx> ctx;

    Target() {
        runtime = *rt::Runtime::create("kvfuzz", 1);
        mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
        cfg.subnet_policy = std::make_shared<identity::SubnetPolicy>(
            identity::SubnetPolicy().add_rule(identity::SubnetRule("zone:", 0).try_map("eu", 1)));
        node = *runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
        ctx = std::make_unique<mesh::DispatchCtx>(*node);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target t;
    const std::span<const std::uint8_t> event(data, size);
    // Forwards are spawned only from runtime threads; here the checks and the index run alone.
    kiv::mesh::handle_capability_announcement(event, 0, *t.ctx);
    auto parsed = kiv::capability::CapabilityAnnouncement::from_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (parsed) kiv::mesh::handle_capability_announcement(event, parsed->node_id, *t.ctx);
    return 0;
}
