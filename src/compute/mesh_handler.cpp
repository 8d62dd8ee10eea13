#include "compute/mesh_handler.hpp"

namespace kiv::compute {

std::optional<std::vector<mesh::MigrationReply>> MeshMigrationHandler::handle_message(
    std::span<const std::uint8_t> message, std::uint64_t sender) {
    auto replies = handler_->handle_message(message, sender);
    if (!replies) return std::nullopt;
    std::vector<mesh::MigrationReply> out;
    out.reserve(replies->size());
    for (auto& r : *replies) out.push_back(mesh::MigrationReply{Bytes::from_vector(std::move(r.bytes)), r.to});
    return out;
}

}  // namespace kiv::compute
