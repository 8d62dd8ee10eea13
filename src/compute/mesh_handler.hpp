#pragma once
// The migration handler in the form the mesh node installs: replies as shared buffers, and a
// refused message as "none" (the node drops it without answering).
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "compute/handler.hpp"
#include "mesh/migration_handler.hpp"

namespace kiv::compute {

class MeshMigrationHandler final : public mesh::MigrationHandler {
public:
    explicit MeshMigrationHandler(std::shared_ptr<MigrationSubprotocolHandler> handler) : handler_(std::move(handler)) {}

    std::optional<std::vector<mesh::MigrationReply>> handle_message(std::span<const std::uint8_t> message,
                                                                    std::uint64_t sender) override;
    std::vector<mesh::MigrationReply> expire(std::uint64_t now_ns,
                                             const std::function<bool(std::uint64_t node)>& moving) override;

    MigrationSubprotocolHandler& handler() noexcept { return *handler_; }

private:
    std::shared_ptr<MigrationSubprotocolHandler> handler_;
};

}  // namespace kiv::compute
