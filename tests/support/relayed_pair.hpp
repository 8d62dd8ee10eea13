#pragma once
// Two started nodes whose traffic goes through a fault relay on loopback: `a` joined to `b` through
// it, handshakes let through untouched, the relay's sockets widened so that only its faults lose
// datagrams. Also numbered events, whose order and gaps a test can read back.
#include <memory>
#include <string>
#include <vector>

#include "support/fault_relay.hpp"
#include "support/mesh_fixture.hpp"
#include "util/bytes.hpp"

namespace kiv::test {

struct RelayedPair {
    MeshFixture f;
    std::shared_ptr<mesh::MeshNode> a, b;
    std::unique_ptr<FaultRelay> relay;

    // Both nodes made with `config`. Throws std::runtime_error when the nodes or the join fail.
    explicit RelayedPair(const mesh::MeshNodeConfig& config = roomy_config());
};

// `count` events of `size` bytes each, numbered from `first`: the number, a dot, then dots.
std::vector<Bytes> numbered_events(int first, std::size_t count, std::size_t size);
// The number an event of numbered_events starts with; -1 for none.
int number_of(std::string_view event);

}  // namespace kiv::test
