// The node's migration entry points for host programs; the traffic itself is the MigrationPort's.
#include <fmt/format.h>

#include "mesh/control.hpp"
#include "mesh/node.hpp"

namespace kiv::mesh {

void MeshNode::set_migration_handler(std::shared_ptr<MigrationHandler> handler) {
    migration->set_handler(std::move(handler));
}

rt::Task<AdapterResult<>> MeshNode::send_migration(std::uint64_t dest_node_id, Bytes message) {
    // Receivers drop larger payloads: refuse before a sequence number is taken.
    if (message.size() > kMaxControlPayload) {
        co_return std::unexpected(AdapterError::connection(
            fmt::format("event too large: {} bytes (limit {})", message.size(), kMaxControlPayload)));
    }
    co_return co_await migration->send(dest_node_id, std::move(message));
}

rt::Task<AdapterResult<bool>> MeshNode::deliver_migration_locally(Bytes message) {
    const auto accepted = migration->deliver_locally(message.span());
    if (!accepted) co_return std::unexpected(AdapterError::connection("no migration handler installed"));
    co_return *accepted;
}

}  // namespace kiv::mesh
