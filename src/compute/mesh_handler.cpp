/*
 * Passes mesh messages and expiry calls to the wrapped migration handler and converts its replies
 * to the mesh's reply type.
 */
#include "compute/mesh_handler.hpp"

namespace kiv::compute {

namespace {

std::vector<mesh::MigrationReply> for_mesh(MigrationReplies replies) {
    std::vector<mesh::MigrationReply> out;
    out.reserve(replies.size());
    for (auto& r : replies) out.push_back(mesh::MigrationReply{Bytes::from_vector(std::move(r.bytes)), r.to});
    return out;
}

}  // namespace

std::optional<std::vector<mesh::MigrationReply>> MeshMigrationHandler::handle_message(
    std::span<const std::uint8_t> message, std::uint64_t sender) {
    auto replies = handler_->handle_message(message, sender);
    // An error becomes nullopt, while success with nothing to send stays an engaged empty vector.
    if (!replies) return std::nullopt;
    return for_mesh(std::move(*replies));
}

std::vector<mesh::MigrationReply> MeshMigrationHandler::expire(std::uint64_t now_ns,
                                                               const std::function<bool(std::uint64_t)>& moving) {
    auto replies = handler_->expire(now_ns, moving);
    // Here a caller gets the same empty vector for an error as for no replies.
    if (!replies) return {};
    return for_mesh(std::move(*replies));
}

}  // namespace kiv::compute
