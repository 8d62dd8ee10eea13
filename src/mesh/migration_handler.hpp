#pragma once
// The mesh node's one way into daemon migration: a handler a host program installs in the node.
// Migration lives above the mesh, so the mesh names only this interface.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace kiv::mesh {

// One reply of the handler: an encoded migration message and the node it goes to.
struct MigrationReply {
    Bytes message;
    std::uint64_t destination = 0;
};

class MigrationHandler {
public:
    virtual ~MigrationHandler() = default;
    // The replies to one inbound migration message from `sender`, or none when the handler
    // refused it (the node drops such failures).
    virtual std::optional<std::vector<MigrationReply>> handle_message(std::span<const std::uint8_t> message,
                                                                      std::uint64_t sender) = 0;
    // Called periodically (monotonic `now_ns`): the messages that end migrations which stopped
    // making progress. `moving(node)` tells whether what this node sends to `node` is still
    // being taken in; it takes the node's migration traffic locks, so call it holding none of
    // the handler's own. None by default.
    virtual std::vector<MigrationReply> expire(std::uint64_t now_ns, const std::function<bool(std::uint64_t node)>& moving) {
        (void)now_ns;
        (void)moving;
        return {};
    }
};

}  // namespace kiv::mesh
